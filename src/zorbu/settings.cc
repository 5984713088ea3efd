// The agent's settings: the settings document every configuration command reads, the
// settings body and the settings command.

#include "zorbu/settings.h"

#include <string>
#include <vector>

#include "cli/format.h"
#include "cli/json_read.h"
#include "cli/output.h"
#include "cli/text.h"
#include "platform/fs.h"
#include "zorbu/agents.h"
#include "zorbu/api.h"
#include "zorbu/commands.h"
#include "zorbu/shared.h"

namespace ozcli {

// ---- the settings document -------------------------------------------------------------

record zorProviderRow::toJSON() const {
  return Fields()
      .add("name", Name)
      .add("model", Model)
      .add("key_env", KeyEnv)
      .add("has_key", HasKey)
      .add("enabled", Enabled)
      .done();
}

record zorConnectorRow::toJSON() const {
  // An absent optional becomes null, which keeps "the agent sent no names" apart from a list with
  // no names in it.
  record names = ToolNames ? record(*ToolNames) : record(nullptr);
  return Fields()
      .add("name", Name)
      .add("url", URL)
      .add("approve", Approve)
      .add("has_key", HasKey)
      .add("oauth", OAuth)
      .add("signed_in", SignedIn)
      .add("tools", Tools)
      .add("error", Error)
      .add("tool_names", names)
      .done();
}

record zorSkillRow::toJSON() const {
  return Fields().add("name", Name).add("summary", Summary).add("source", Source).done();
}

namespace {

// Reads members the way a typed decoder does: a member that is missing or null keeps its
// zero value, one of another type is the error, naming where it stands.
class Reader {
 public:
  explicit Reader(std::string where) : where_(std::move(where)) {}

  // Missing and null both come back as nullptr, so the readers below need one test and leave the
  // caller's default in place.
  const json* member(const json& obj, std::string_view key) {
    const json* m = jsonMember(obj, key);
    return m && !m->is_null() ? m : nullptr;
  }
  void text(const json& obj, std::string_view key, std::string& out) {
    if (const json* m = member(obj, key)) {
      if (m->is_string()) {
        out = m->get<std::string>();
      } else {
        wrong(key, *m, "a text");
      }
    }
  }
  void boolean(const json& obj, std::string_view key, bool& out) {
    if (const json* m = member(obj, key)) {
      if (m->is_boolean()) {
        out = m->get<bool>();
      } else {
        wrong(key, *m, "true or false");
      }
    }
  }
  void integer(const json& obj, std::string_view key, int64_t& out) {
    if (const json* m = member(obj, key)) {
      if (auto n = exactInt64(*m)) {
        out = *n;
      } else {
        // The message still tells the two cases apart: a text in "tools" is "a text, not a whole
        // number", a number that does not fit is "a number, not a whole number".
        wrong(key, *m, "a whole number");
      }
    }
  }
  void texts(const json& obj, std::string_view key, std::vector<std::string>& out) {
    const json* m = member(obj, key);
    if (!m) return;
    if (!m->is_array()) return wrong(key, *m, "a list");
    for (const json& e : *m) {
      if (e.is_null()) {
        // A null element becomes an empty text, so the elements after it keep their positions.
        out.emplace_back();
      } else if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else {
        return wrong(key, e, "a list of texts");
      }
    }
  }
  // Each row of a list of objects, read by row().
  template <class Row>
  void rows(const json& obj, std::string_view key, std::vector<Row>& out,
            void (*row)(Reader&, const json&, Row&)) {
    // A null element still adds a row, with every field at its default. row() gets this same
    // Reader, so a wrong member deep inside a row fails the whole document. The message then names
    // the member alone, not the list or the row's index.
    const json* m = member(obj, key);
    if (!m) return;
    if (!m->is_array()) return wrong(key, *m, "a list");
    for (const json& e : *m) {
      Row r;
      if (!e.is_null() && !e.is_object()) return wrong(key, e, "a list of objects");
      if (e.is_object()) row(*this, e, r);
      out.push_back(std::move(r));
    }
  }

  // Notes the error and lets reading go on; only the first one is kept, so the message names the
  // earliest problem in reading order. A text where the tool list belongs gives "the agent's
  // settings: tools is a text, not a list". Callers must return or skip the value themselves.
  void wrong(std::string_view key, const json& v, std::string_view want) {
    if (!failure_.empty()) return;
    failure_ = where_ + ": " + std::string(key) + " is " + kindOf(v) + ", not " + std::string(want);
  }
  const std::string& failure() const { return failure_; }

 private:
  static std::string kindOf(const json& v) {
    if (v.is_string()) return "a text";
    if (v.is_boolean()) return "true or false";
    if (v.is_number()) return "a number";
    if (v.is_array()) return "a list";
    if (v.is_object()) return "an object";
    return "null";
  }

  std::string where_;
  std::string failure_;
};

void readProvider(Reader& r, const json& v, zorProviderRow& p) {
  r.text(v, "name", p.Name);
  r.text(v, "model", p.Model);
  r.text(v, "key_env", p.KeyEnv);
  r.boolean(v, "has_key", p.HasKey);
  r.boolean(v, "enabled", p.Enabled);
}

void readConnector(Reader& r, const json& v, zorConnectorRow& c) {
  r.text(v, "name", c.Name);
  r.text(v, "url", c.URL);
  r.text(v, "approve", c.Approve);
  r.boolean(v, "has_key", c.HasKey);
  r.boolean(v, "oauth", c.OAuth);
  r.boolean(v, "signed_in", c.SignedIn);
  r.integer(v, "tools", c.Tools);
  r.text(v, "error", c.Error);
  r.text(v, "state", c.State);
  // The optional is filled only when the member is there and not null, so an empty list from the
  // agent stays a list and is not turned into null.
  if (r.member(v, "tool_names")) {
    c.ToolNames.emplace();
    r.texts(v, "tool_names", *c.ToolNames);
  }
}

void readSkill(Reader& r, const json& v, zorSkillRow& s) {
  r.text(v, "name", s.Name);
  r.text(v, "summary", s.Summary);
  r.text(v, "source", s.Source);
}

}  // namespace

// Everything is read into a local view and moved to out at the very end, which is what keeps out
// untouched on failure. A document that is just null is let through rather than refused as a
// non-object.
Err zorSettingsView::decode(std::string_view raw, zorSettingsView& out) {
  constexpr std::string_view kWhere = "the agent's settings";
  std::optional<json> doc = parseJSON(raw);
  if (!doc) return plainErr(std::string(kWhere) + " are not JSON");
  if (!doc->is_object() && !doc->is_null()) {
    return plainErr(std::string(kWhere) + " are not a JSON object");
  }
  zorSettingsView v;
  Reader r{std::string(kWhere)};
  r.text(*doc, "version", v.Version);
  if (const json* config = r.member(*doc, "config")) {
    if (config->is_object()) {
      v.Config = *config;
    } else {
      r.wrong("config", *config, "an object");
    }
  }
  r.rows(*doc, "providers", v.Providers, readProvider);
  r.texts(*doc, "active", v.Active);
  if (const json* keys = r.member(*doc, "keys")) {
    if (!keys->is_object()) r.wrong("keys", *keys, "an object");
    // wrong() only notes the error and does not leave the function, so the loop tests the kind
    // again before it.key() is used, which needs an object.
    for (auto it = keys->begin(); keys->is_object() && it != keys->end(); ++it) {
      if (it->is_boolean()) {
        v.Keys[it.key()] = it->get<bool>();
      } else if (!it->is_null()) {
        // A null entry is passed over: its name is then absent from Keys, not present with false.
        r.wrong("keys." + it.key(), *it, "true or false");
      }
    }
  }
  r.rows(*doc, "mcp", v.MCP, readConnector);
  r.rows(*doc, "skills", v.Skills, readSkill);
  r.texts(*doc, "tools", v.Tools);
  r.boolean(*doc, "can_store_keys", v.CanStoreKeys);
  // One check covers all the reads above, since the Reader holds on to the first failure.
  if (!r.failure().empty()) return plainErr(r.failure());
  out = std::move(v);
  return std::nullopt;
}

// Relies on decode leaving v untouched when it fails. It suits an answer that arrives after the
// work is done, as in settingsSet, where an unreadable reply must not make a finished change look
// failed.
zorSettingsView zorSettingsView::decodeOrEmpty(std::string_view raw) {
  zorSettingsView v;
  (void)decode(raw, v);
  return v;
}

// raw keeps the agent's bytes beside the decoded view: settingsGet prints them as they are for
// --json and searches them for members outside "config".
Err zorbu::settings(zorSettingsView& view, std::string& raw) const {
  if (Err e = do_("GET", zorapi::kSettings, Body::none(), Into::bytes(raw))) return e;
  return zorSettingsView::decode(raw, view);
}

std::string withoutSecret(std::string text, std::string_view secret) {
  // An empty secret would be found at every position, and the loop would insert stars without end.
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
    // Moves past the stars just written, so that a secret made of "*" is not found again in its
    // own replacement. With the secret "abc", "abc, abc" becomes "***, ***".
    at += 3;
  }
  return text;
}

// The hint is cleaned as well as the message, since either may carry text from the agent. No error
// passes through as no error.
Err withoutSecret(Err e, std::string_view secret) {
  if (e) {
    e->msg = withoutSecret(std::move(e->msg), secret);
    e->hint = withoutSecret(std::move(e->hint), secret);
  }
  return e;
}

// ---- the settings body -------------------------------------------------------------------

Err zorBool(std::string_view text, bool& out) {
  // Whole words only and no trimming, so "true " with a space is refused. out is written only on a
  // match.
  struct Word {
    std::string_view word;
    bool value;
  };
  static constexpr Word kWords[] = {{"true", true},   {"yes", true}, {"on", true},   {"1", true},
                                    {"false", false}, {"no", false}, {"off", false}, {"0", false}};
  for (const auto& w : kWords) {
    if (equalFold(text, w.word)) {
      out = w.value;
      return std::nullopt;
    }
  }
  return usageErr(quote(text) + " is not true or false");
}

namespace {

// The keys `settings set` takes at the top level of the configuration, with their kinds.
struct SettingKind {
  std::string_view key;
  std::string_view kind;  // "str", "list|", "list,", "int", "auto|ask", "bool"
};
// A key added here must also go into the hint in zorSettingsBody and the help text in
// registerZorSettings, which repeat the names by hand. The families "tools." and "models." are not
// listed, because zorSettingsBody handles them before it looks here.
constexpr SettingKind kSchema[] = {
    {"owner", "str"},
    {"persona", "str"},
    {"greeting", "str"},
    {"location", "str"},
    {"suggestions", "list|"},
    {"max_steps", "int"},
    {"browser_approve", "auto|ask"},
    {"desk", "bool"},
    {"providers", "list,"},
};

// Pieces are trimmed and empty ones dropped: "a| |b" split at "|" gives ["a","b"], and an empty
// value gives [], which is how a list is cleared in the body.
json splitList(std::string_view value, char sep) {
  json list = json::array();
  for (size_t start = 0;;) {
    size_t end = value.find(sep, start);
    // At the last piece end is npos, and the huge count that results is clamped by substr to the
    // rest of the value.
    std::string_view piece = trimUnicodeSpace(value.substr(start, end - start));
    if (!piece.empty()) list.push_back(std::string(piece));
    if (end == std::string_view::npos) return list;
    start = end + 1;
  }
}

// Puts the key in front of zorBool's message, so that the user sees which of several pairs is
// wrong.
Err boolValue(const std::string& key, std::string_view value, json& out) {
  bool b = false;
  if (Err e = zorBool(value, b)) return usageErr(key + ": " + e->msg);
  out = b;
  return std::nullopt;
}

Err settingValue(const std::string& key, std::string_view kind, const std::string& value,
                 json& out) {
  if (kind == "str") {
    out = value;
  } else if (kind == "int") {
    // A plus sign is accepted, so "+5" is 5; 0, 21 and anything that is no number give the same
    // error.
    auto n = parseInt64(value, PlusSign::Allowed);
    if (!n || *n < 1 || *n > 20) return usageErr(key + " must be a number from 1 to 20");
    out = *n;
  } else if (kind == "bool") {
    return boolValue(key, value, out);
  } else if (kind == "auto|ask") {
    if (value != "auto" && value != "ask") return usageErr(key + " must be auto or ask");
    out = value;
  } else {  // "list|", "list,": the separator follows "list"
    // Any kind not matched above lands here and is split at kind[4], "|" for "list|" and "," for
    // "list,". A new kind needs its own branch before this one.
    out = splitList(value, kind[4]);
  }
  return std::nullopt;
}

}  // namespace

// Pairs are taken in order into a local object, which reaches body only when all of them are good;
// after an error body is as it was.
Err zorSettingsBody(const std::vector<std::string>& pairs, json& body) {
  json b = json::object();
  for (const std::string& pair : pairs) {
    size_t eq = pair.find('=');
    // Only the key is trimmed and lower-cased, and that includes the part after a dot; the value
    // keeps its spaces and case. " Desk =No" gives the key "desk" and the value "No".
    std::string key =
        eq == std::string::npos ? "" : asciiLower(trimUnicodeSpace(pair.substr(0, eq)));
    // Covers a pair without "=" as well as an empty key. The next line depends on it, because eq +
    // 1 would wrap to 0 for npos and take the whole pair as the value.
    if (key.empty()) return usageErr("use KEY=VALUE, e.g. desk=false");
    std::string value = pair.substr(eq + 1);
    // The file's content is not looked at for another "@", so a value that must itself start with
    // "@" can be given through a file.
    if (value.starts_with("@")) {
      std::string content;
      if (Err e = readFile(value.substr(1), content)) {
        return errHint(e->msg, "VALUE @FILE reads that file", kExitError);
      }
      value = std::string(trimUnicodeSpace(content));
    }

    // Split at the first dot: "tools.a.b" is the entry "a.b" of "tools". Any other family falls
    // through to the schema lookup, which knows no dotted key and reports it as unknown.
    if (size_t dot = key.find('.'); dot != std::string::npos) {
      std::string family = key.substr(0, dot);
      if (family == "tools" || family == "models") {
        json entry;
        if (family == "tools") {
          if (Err e = boolValue(key, value, entry)) return e;
        } else {
          entry = value;
        }
        // The first pair of a family creates a null member here, which is made an object; later
        // pairs join it. "tools.browser=yes tools.x=no" gives
        // {"tools":{"browser":true,"x":false}}.
        json& group = b[family];
        if (!group.is_object()) group = json::object();
        group[key.substr(dot + 1)] = std::move(entry);
        continue;
      }
    }

    const SettingKind* kind = nullptr;
    for (const auto& s : kSchema) {
      if (s.key == key) kind = &s;
    }
    if (!kind) {
      return errHint("unknown setting " + key,
                     "settable: owner, persona, greeting, location, suggestions, max_steps, "
                     "browser_approve, desk, providers, models.P, tools.T",
                     kExitUsage);
    }
    // b[key] comes into being before the value is checked. That leaves nothing behind on an error,
    // since b is then dropped.
    if (Err e = settingValue(key, kind->kind, value, b[key])) return e;
  }
  body = std::move(b);
  return std::nullopt;
}

// ---- the settings command ----------------------------------------------------------------

namespace {

// A configuration value in one line of the listing: a text as it is, anything else as
// compact JSON.
std::string valueText(const json& v) {
  return v.is_string() ? v.get<std::string>() : encodeJSON(v, JsonStyle::Compact);
}

// Three forms of answer: one value when a key is given, the agent's raw document for --json, else
// a line for each configuration entry and one for the active models.
Err settingsGet(const Args& a, const zorbu& z) {
  zorSettingsView view;
  std::string raw;
  if (Err e = z.settings(view, raw)) return e;

  if (std::string key = a.Arg(1); !key.empty()) {
    // The configuration is searched first, then the top level of the document, so "version" or
    // "skills" can be asked for too. On a shared name the configuration wins.
    const json* value = jsonExactMember(view.Config, key);
    // Declared outside the search because value may point into it; it has to live until emit is
    // done.
    std::optional<json> doc;
    if (!value && (doc = parseJSON(raw))) value = jsonExactMember(*doc, key);
    if (!value) {
      return errHint("no setting " + key, "see them all with `zorbu settings`", kExitNotFound);
    }
    json result = json::object();
    result[key] = *value;
    // The result pairs the key with its value, while the text form is the value alone: a text
    // without quotes, anything else as indented JSON.
    return emit(a, result, [&] {
      out(value->is_string() ? value->get<std::string>() + "\n"
                             : encodeJSON(*value, JsonStyle::Indent) + "\n");
    });
  }

  if (a.JSON) {
    // The agent's own document, not re-encoded.
    *streams().out << raw << '\n';
    return flushOut();
  }
  for (auto it = view.Config.begin(); it != view.Config.end(); ++it) {
    // zorOneLine folds line breaks and runs of space, so a long persona takes one line of at most
    // 90 characters.
    out(fmt("%-18s %s\n", {it.key(), zorOneLine(valueText(*it), 90)}));
  }
  std::string active;
  for (const std::string& m : view.Active) active += (active.empty() ? "" : ", ") + m;
  out(fmt("%-18s %s\n", {"active models", active}));
  return std::nullopt;
}

Err settingsSet(const Args& a, const zorbu& z) {
  // Drops the word "set" itself. zorSettings calls this only when that word is there, so begin() +
  // 1 is in range.
  std::vector<std::string> pairs(a.Pos.begin() + 1, a.Pos.end());
  if (pairs.empty()) return usageErr("give KEY=VALUE pairs, e.g. zorbu settings set desk=false");
  json body;
  if (Err e = zorSettingsBody(pairs, body)) return e;
  std::string raw;
  if (Err e = z.do_("POST", zorapi::kSettings, Body::of(body), Into::bytes(raw))) return e;
  // The change has been accepted by now, so a reply that cannot be decoded shows as an empty
  // configuration, not as an error.
  zorSettingsView view = zorSettingsView::decodeOrEmpty(raw);
  std::string saved;
  for (auto it = body.begin(); it != body.end(); ++it) {
    // Names the body's top-level keys, so a family shows once: "desk=false tools.a=on tools.b=on"
    // reports "Saved desk, tools."
    saved += (saved.empty() ? "" : ", ") + it.key();
  }
  return emit(a, view.Config, [&] { out("Saved " + saved + ".\n"); });
}

// The agent is resolved before the subcommand is looked at, so a failure there is reported ahead
// of a mistyped word. No words at all means "get".
Err zorSettings(const Args& a) {
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  std::string sub = a.Pos.empty() ? "get" : a.Pos[0];
  if (sub == "get" || sub == "ls" || sub == "show") return settingsGet(a, z);
  if (sub == "set") return settingsSet(a, z);
  return usageErr("use: zorbu settings [get [KEY] | set KEY=VALUE...]");
}

}  // namespace

void registerZorSettings(std::vector<cmd>& table, Parsers& /*no own parsers*/) {
  table.push_back(
      {"settings", "[get [KEY] | set K=V...]",
       "Show or change settings.\n\n"
       "Keys: owner, persona, greeting, location, suggestions (a|b|c), max_steps, "
       "browser_approve (auto|ask),\n"
       "desk (true|false), providers (a,b), models.PROVIDER, tools.NAME (true|false). VALUE "
       "@FILE reads a file.\n\n"
       "Examples:\n"
       "  zorbu settings get persona\n"
       "  zorbu settings set desk=false tools.browser=true",
       zorSettings});
}

}  // namespace ozcli
