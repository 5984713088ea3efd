#include "zorbu/agents.h"

#include "cli/build_info.h"
#include "cli/json_read.h"
#include "platform/fs.h"
#include "store/config.h"
#include "zorbu/shared.h"

namespace ozcli {

record zorEntry::toJSON() const {
  return Fields().add("url", URL).add("password", Password).done();
}

record zorsFile::toJSON() const {
  record zors = record::object();  // names in sorted order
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
  return it != Zors.end() && it->second ? &*it->second : nullptr;
}

zorsFile zorLoad() {
  json doc;
  if (loadJSON(kZorsFile, doc)) return {};
  return zorsFile::fromJSON(doc);
}

Err zorSave(const zorsFile& f) { return saveJSON(kZorsFile, f.toJSON()); }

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
  if (status < 300) return std::nullopt;
  if (status == 401 || status == 403) return zorPasswordErr(*this);
  if (status == 404) {
    return errHint("not found: " + std::string(path), "list files with `zorbu sh ls`",
                   kExitNotFound);
  }
  return cliErr{"HTTP " + std::to_string(status), "", kExitError};
}

std::string zorbu::session(const Args& a) const {
  std::string chat = a.Str("s", "session");
  StoreLock lock(kZorsFile);
  zorsFile f = zorLoad();
  auto it = f.Current.find(url);
  std::string remembered = it != f.Current.end() ? it->second : "";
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
  if (chat.empty()) {
    f.Current.erase(url);
  } else {
    f.Current[url] = chat;
  }
  (void)zorSave(f);
}

Err zorResolve(const Args& a, zorbu& out) {
  zorsFile f = zorLoad();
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
// read it: scheme, and the authority's host with its port as written.
struct URLParts {
  std::string scheme;    // lower case
  std::string host;      // host[:port] as written, brackets of an IPv6 address kept
  std::string hostname;  // without port and brackets
  std::string port;      // digits, possibly empty
  bool ipv6 = false;
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A host as a URL may write it: no blanks, controls or delimiters, no percent escapes.
bool hostChars(std::string_view h) {
  for (char c : h) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool digitsOnly(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::optional<URLParts> parseURL(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return std::nullopt;
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(s[0])) return std::nullopt;
  URLParts u;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    u.scheme += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = s.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return u;  // no authority: no host
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !digitsOnly(after.substr(1)))) return std::nullopt;
    port = after.empty() ? after : after.substr(1);
    u.hostname = std::string(authority.substr(1, close - 1));
    for (char c : u.hostname) {
      bool hex = isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return std::nullopt;
    }
    u.ipv6 = true;
  } else {
    size_t c = authority.rfind(':');
    std::string_view name = authority.substr(0, c);
    if (c != std::string_view::npos) {
      port = authority.substr(c + 1);
      if (!digitsOnly(port)) return std::nullopt;
    }
    if (!hostChars(name)) return std::nullopt;
    u.hostname = std::string(name);
  }
  u.host = std::string(authority);
  u.port = std::string(port);
  return u;
}

// Four decimal parts of at most 255, without leading zeros.
bool isIPv4(std::string_view h) {
  int parts = 0;
  while (true) {
    size_t dot = h.find('.');
    std::string_view part = h.substr(0, dot);
    if (part.empty() || part.size() > 3 || !digitsOnly(part) ||
        (part.size() > 1 && part[0] == '0') || std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    h.remove_prefix(dot + 1);
  }
  return parts == 4;
}

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string zorNormURL(std::string_view address) {
  static constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = address.find_first_not_of(kSpace);
  std::string text;
  if (first != std::string_view::npos) {
    text = std::string(address.substr(first, address.find_last_not_of(kSpace) - first + 1));
  }
  if (text.find("://") == std::string::npos) {
    bool local = text.starts_with("localhost") || text.starts_with("127.0.0.1");
    text = (local ? "http://" : "https://") + text;
  }
  if (auto u = parseURL(text); u && !u->host.empty()) return u->scheme + "://" + u->host;
  return withoutTrailingSlashes(text);
}

std::string zorNameFor(std::string_view baseURL) {
  auto u = parseURL(baseURL);
  if (!u || u->host.empty()) return "zorbu";
  std::string name;
  if (u->ipv6 || isIPv4(u->hostname) || u->hostname == "localhost") {
    name = "local";
  } else {
    name = u->hostname.substr(0, u->hostname.find('.'));
  }
  if (!u->port.empty()) name += "-" + u->port;
  std::string out;
  bool run = false;  // inside a run of other characters, already written as one "-"
  for (char c : name) {
    char l = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    bool kept = (l >= 'a' && l <= 'z') || isDigit(l) || l == '-';
    if (kept) out += l;
    if (!kept && !run) out += '-';
    run = !kept;
  }
  size_t start = out.find_first_not_of('-');
  if (start == std::string::npos) return "";
  return out.substr(start, out.find_last_not_of('-') - start + 1);
}

}  // namespace ozcli
