/*
 * Keeps the registry of signed-in agents in a JSON file, picks from it the agent a command talks
 * to, and sends that agent's requests with its password as bearer token. A change to the registry
 * loads, edits and saves it under one StoreLock, while plain reads go without the lock. zorResolve
 * turns --zor, the environment or the default into a zorbu, whose url is also the key of its
 * remembered chat. The URL functions at the end give that key one form, so that a saved entry can
 * be found again from $ZORBU_URL.
 */
#include "zorbu/agents.h"

#include <algorithm>

#include "cli/build_info.h"
#include "cli/json_read.h"
#include "cli/text.h"
#include "net/url.h"
#include "platform/fs.h"
#include "store/config.h"
#include "zorbu/shared.h"

namespace ozcli {

record zorEntry::toJSON() const {
  return Fields().add("url", URL).add("password", Password).done();
}

record zorsFile::toJSON() const {
  record zors = record::object();  // names in sorted order
  // A null entry is written back as null, so a load followed by a save keeps the name.
  for (const auto& [name, entry] : Zors) zors[name] = entry ? entry->toJSON() : record(nullptr);
  record current = record::object();
  for (const auto& [url, chat] : Current) current[url] = chat;
  return Fields().add("default", Default).add("zors", zors).omitEmpty("current", current).done();
}

zorsFile zorsFile::fromJSON(const json& v) {
  zorsFile f;
  f.Default = jsonString(v, "default");
  // Entries are read one by one: a damaged entry must not cost the others their passwords.
  if (const json* zors = jsonMember(v, "zors"); zors && zors->is_object()) {
    for (auto it = zors->begin(); it != zors->end(); ++it) {
      if (it->is_null()) {
        f.Zors[it.key()] = std::nullopt;
      } else if (it->is_object()) {
        f.Zors[it.key()] = zorEntry{jsonString(*it, "url"), jsonString(*it, "password")};
      }
    }
  }
  if (const json* current = jsonMember(v, "current"); current && current->is_object()) {
    for (auto it = current->begin(); it != current->end(); ++it) {
      if (it->is_string()) f.Current[it.key()] = it->get<std::string>();
    }
  }
  return f;
}

const zorEntry* zorsFile::find(const std::string& name) const {
  auto it = Zors.find(name);
  // The pointer leads into Zors and is good until that entry is erased or replaced.
  return it != Zors.end() && it->second ? &*it->second : nullptr;
}

zorsFile zorLoad() {
  json doc;
  if (loadJSON(kZorsFile, doc)) return {};
  return zorsFile::fromJSON(doc);
}

namespace {
// What fromJSON would pass over, and the next save lose: a password among it.
std::string zorsShape(const json& doc) {
  // Absent and null pass, since skipping them loses nothing; a number where a text belongs does
  // not.
  auto text = [](const json* v) { return v == nullptr || v->is_null() || v->is_string(); };
  if (!text(jsonMember(doc, "default"))) return "default is not a text";
  if (const json* zors = jsonMember(doc, "zors"); zors && !zors->is_null()) {
    if (!zors->is_object()) return "zors is not an object";
    for (auto it = zors->begin(); it != zors->end(); ++it) {
      if (it->is_null()) continue;
      if (!it->is_object()) return "the entry " + it.key() + " is not an object";
      if (!text(jsonMember(*it, "url")) || !text(jsonMember(*it, "password"))) {
        return "the entry " + it.key() + " has a member of the wrong type";
      }
    }
  }
  if (const json* current = jsonMember(doc, "current"); current && !current->is_null()) {
    if (!current->is_object()) return "current is not an object";
    for (auto it = current->begin(); it != current->end(); ++it) {
      if (!it->is_string()) return "the current chat of " + it.key() + " is not a text";
    }
  }
  return "";
}
}  // namespace

Err zorSave(const zorsFile& f) { return saveJSON(kZorsFile, f.toJSON(), zorsShape); }

cliErr zorPasswordErr(const zorbu& z) {
  return errHint(z.name + " did not accept the password", "run `zorbu login " + z.url + "`",
                 kExitAuth);
}

Err zorbu::do_(std::string_view method, std::string_view path, const Body& body,
               Into result) const {
  Headers headers{{"Authorization", "Bearer " + pw}};
  Err e = call(method, url + std::string(path), headers, body, result);
  if (e && e->code == kExitAuth) return zorPasswordErr(*this);
  return e;
}

Err zorbu::raw(std::string_view path, const Sink& sink) const {
  Headers headers{{"Authorization", "Bearer " + pw}, {"User-Agent", userAgent("zorbu")}};
  long status = 0;
  if (Err e = stream("GET", url + std::string(path), headers, sink, status)) return e;
  // The HTTP status is judged here and not by stream(), so codes from 300 up become errors in the
  // lines below. A 302 ends as "HTTP 302".
  if (status < 300) return std::nullopt;
  if (status == 401 || status == 403) return zorPasswordErr(*this);
  if (status == 404) {
    return errHint("not found: " + std::string(path), "list files with `zorbu sh ls`",
                   kExitNotFound);
  }
  cliErr e("HTTP " + std::to_string(status));
  e.httpStatus = status;
  return e;
}

std::string zorbu::session(const Args& a) const {
  std::string chat = a.Str("s", "session");
  // The lock covers the load as well as the save, or a chat remembered by another command in
  // between would be overwritten.
  StoreLock lock(kZorsFile);
  zorsFile f = zorLoad();
  auto it = f.Current.find(url);
  std::string remembered = it != f.Current.end() ? it->second : "";
  // Suppose c1 is remembered. With no option the result is c1 and nothing is written; --new makes
  // a fresh id and saves it; -s c2 gives c2 even beside --new.
  if (chat.empty() && !a.Bool("new")) chat = remembered;
  if (chat.empty()) chat = zorNewID();
  if (chat != remembered) {
    f.Current[url] = chat;
    (void)zorSave(f);  // the chat goes on even when it cannot be remembered
  }
  return chat;
}

std::string zorbu::current(const Args& a) const {
  if (std::string chat = a.Str("s", "session"); !chat.empty()) return chat;
  zorsFile f = zorLoad();
  auto it = f.Current.find(url);
  return it != f.Current.end() ? it->second : "";
}

void zorbu::setCurrent(const std::string& chat) const {
  StoreLock lock(kZorsFile);
  zorsFile f = zorLoad();
  // Erasing, instead of storing an empty id, lets toJSON leave out "current" once the map is
  // empty.
  if (chat.empty()) {
    f.Current.erase(url);
  } else {
    f.Current[url] = chat;
  }
  (void)zorSave(f);
}

Err zorResolve(const Args& a, zorbu& out) {
  zorsFile f = zorLoad();
  // An unknown --zor is an error and not a step to the next source, so a mistyped name cannot end
  // up at another agent. $ZORBU_PASSWORD plays no part in this branch.
  if (std::string name = a.Str("zor"); !name.empty()) {
    const zorEntry* e = f.find(name);
    if (!e) {
      return errHint("no Zorbu called " + name + " on this computer",
                     "run `zorbu zors` to see them, or `zorbu login URL`", kExitAuth);
    }
    out = {name, e->URL, e->Password};
    return std::nullopt;
  }
  if (std::string address = env({"ZORBU_URL"}); !address.empty()) {
    std::string base = zorNormURL(address);
    out = {zorNameFor(base), base, env({"ZORBU_PASSWORD"})};
    for (const auto& [name, entry] : f.Zors) {
      // One test ends the loop in both cases: the password came from the environment, or the round
      // before found one.
      if (!out.pw.empty()) break;
      if (entry && entry->URL == base && !entry->Password.empty()) {
        out.name = name;
        out.pw = entry->Password;
      }
    }
    if (out.pw.empty()) {
      return errHint("$ZORBU_URL is set but no password",
                     "set $ZORBU_PASSWORD, or run `zorbu login " + base + "`", kExitAuth);
    }
    return std::nullopt;
  }
  // A default whose entry is gone or null falls through to the same error as no default.
  if (const zorEntry* e = f.Default.empty() ? nullptr : f.find(f.Default)) {
    out = {f.Default, e->URL, e->Password};
    return std::nullopt;
  }
  return errHint("not signed in to a Zorbu",
                 "run `zorbu login https://NAME." + serviceDomain() +
                     "` (or set $ZORBU_URL and $ZORBU_PASSWORD)",
                 kExitAuth);
}

// ---- addresses and names -------------------------------------------------------------

namespace {

// What zorNormURL and zorNameFor need of an absolute URL, read the way common URL parsers
// read it (which refuse a URL with a malformed host or port).
struct URLParts {
  std::string scheme;         // lower case
  // The three views point into the text given to parseURL, which must outlive them. The scheme is
  // a string of its own because it is lower-cased.
  std::string_view host;      // host[:port] as written, brackets of an IPv6 address kept
  std::string_view hostname;  // without port and brackets
  std::string_view port;      // digits, possibly empty
  bool ipv6 = false;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text, which lets "host:" pass and obliges isIPv4 to test for emptiness itself.
bool digitsOnly(std::string_view s) { return std::all_of(s.begin(), s.end(), isDigit); }

// A host name as a URL may write it: no blanks, controls or delimiters, no escapes.
bool hostNameChars(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](char c) {
    // A byte whose lower and upper case differ is an ASCII letter, and bytes from 0x80 up let
    // UTF-8 names through. The list has no %, which is what refuses escapes.
    return static_cast<unsigned char>(c) >= 0x80 || asciiLower(c) != asciiUpper(c) || isDigit(c) ||
           std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
  });
}

bool ipv6Chars(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](char c) {
    return isDigit(c) || (asciiLower(c) >= 'a' && asciiLower(c) <= 'f') || c == ':' || c == '.';
  });
}

std::optional<URLParts> parseURL(std::string_view s) {
  if (std::any_of(s.begin(), s.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and would
        // count as control characters.
        return b < 0x20 || b == 0x7f;
      })) {
    return std::nullopt;
  }
  URLParts u;
  u.scheme = urlScheme(s);
  if (u.scheme.empty()) return std::nullopt;
  std::string_view rest = s.substr(u.scheme.size() + 1);
  if (!rest.starts_with("//")) return u;  // no authority: no host
  u.host = urlAuthority(s);
  HostPort hp = splitHostPort(u.host);
  u.port = hp.port.value_or("");
  if (!digitsOnly(u.port)) return std::nullopt;
  if (hp.host.starts_with("[")) {
    // A lone "[" fails here, so at least two characters are left and size() - 2 below cannot wrap
    // around.
    if (!hp.host.ends_with("]")) return std::nullopt;
    u.hostname = hp.host.substr(1, hp.host.size() - 2);
    u.ipv6 = true;
    if (!ipv6Chars(u.hostname)) return std::nullopt;
  } else {
    u.hostname = hp.host;
    if (!hostNameChars(u.hostname)) return std::nullopt;
  }
  return u;
}

// Four decimal parts of at most 255, without leading zeros.
bool isIPv4(std::string_view h) {
  for (int part = 0; part < 4; ++part) {
    size_t dot = h.find('.');
    // A dot must follow parts 0 to 2 and must be missing after part 3: "1.2.3" fails at part 2,
    // "1.2.3.4.5" at part 3.
    if ((dot == std::string_view::npos) != (part == 3)) return false;
    std::string_view n = h.substr(0, dot);
    auto v = parseInt64(n);
    if (n.empty() || n.size() > 3 || !digitsOnly(n) || (n.size() > 1 && n[0] == '0') || !v ||
        *v > 255) {
      return false;
    }
    h.remove_prefix(dot == std::string_view::npos ? h.size() : dot + 1);
  }
  return true;
}

}  // namespace

std::string zorNormURL(std::string_view address) {
  std::string text(trimUnicodeSpace(address));
  if (text.find("://") == std::string::npos) {
    bool local = text.starts_with("localhost") || text.starts_with("127.0.0.1");
    text = (local ? "http://" : "https://") + text;
  }
  if (auto u = parseURL(text); u && !u->host.empty()) {
    return u->scheme + "://" + std::string(u->host);
  }
  return std::string(withoutTrailingSlashes(text));
}

std::string zorNameFor(std::string_view baseURL) {
  auto u = parseURL(baseURL);
  if (!u || u->host.empty()) return "zorbu";
  std::string name;
  if (u->ipv6 || isIPv4(u->hostname) || u->hostname == "localhost") {
    name = "local";
  } else {
    name = std::string(u->hostname.substr(0, u->hostname.find('.')));
  }
  if (!u->port.empty()) name += "-" + std::string(u->port);
  std::string out;
  bool run = false;  // inside a run of other characters, already written as one "-"
  for (char c : name) {
    char l = asciiLower(c);
    bool kept = (l >= 'a' && l <= 'z') || isDigit(l) || l == '-';
    if (kept) out += l;
    // "a__b" gives "a-b": the first underscore writes the dash and the second finds run set. A
    // dash in the name itself is copied and clears run, so "a-_b" gives "a--b".
    if (!kept && !run) out += '-';
    run = !kept;
  }
  size_t start = out.find_first_not_of('-');
  // When nothing but dashes is left, start is npos and the substr below would throw.
  if (start == std::string::npos) return "";
  return out.substr(start, out.find_last_not_of('-') - start + 1);
}

}  // namespace ozcli
