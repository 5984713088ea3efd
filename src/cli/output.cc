/*
 * Writes results, notes and errors to the streams that streams() holds. out, note and errOut
 * replace control characters and invalid UTF-8 by way of writeSafe, while ContentOut does so only
 * on a terminal and otherwise passes the bytes through unchanged. emit chooses between JSON and a
 * command's own text callback, and finish turns an error into a message, a hint and the exit code.
 * ContentOut may hold back the end of a piece, so its finish must follow the last write.
 */
#include "cli/output.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include "cli/format.h"
#include "platform/terminal.h"

namespace ozcli {

Streams& streams() {
  // Set up on the first call, when the terminal checks are made once. Callers get a reference, so
  // a stream replaced here is used by all later output.
  static Streams s{&std::cout, &std::cerr, &std::cin, isTerminal(0), isTerminal(1), isTerminal(2)};
  return s;
}

bool isTTY(int fd) {
  const Streams& s = streams();
  // Any descriptor other than 0, 1 or 2 gives false.
  return fd == 0 ? s.inTerminal : fd == 1 ? s.outTerminal : fd == 2 && s.errTerminal;
}

std::function<void(int)> exitFn = [](int code) {
  std::cout.flush();
  std::cerr.flush();
  std::exit(code);
};

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// C0 controls but line feed and tab, DEL, and C1 controls (which 8-bit terminals also
// take for escapes).
bool unsafe(int32_t cp) {
  // Carriage return is replaced as well, so "\r\n" comes out as U+FFFD and a line feed.
  return (cp < 0x20 && cp != '\n' && cp != '\t') || (cp >= 0x7F && cp < 0xA0);
}

// Where the first character to replace begins; text.size() when there is none.
size_t firstUnsafe(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    Rune r = decodeRune(text, i);
    if (r.cp < 0 || unsafe(r.cp)) return i;
    i += r.size;
  }
  return text.size();
}

// Copies only when there is something to replace: most output has nothing.
void writeSafe(std::ostream& o, std::string_view text) {
  if (firstUnsafe(text) == text.size()) {
    o << text;
  } else {
    o << terminalSafe(text);
  }
}

// Where a UTF-8 sequence that the end of text cuts short begins; text.size() when the
// text ends on a whole character (or on bytes that no continuation could make valid).
size_t cutCharacter(std::string_view text) {
  size_t n = text.size();
  // A sequence has at most four bytes, so the lead byte of one cut short is among the last three.
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto b = static_cast<unsigned char>(text[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    size_t need = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
    // For 'a' 0xE2 0x82 the lead byte is found at back 2 but needs 3 bytes, so the result is 1,
    // just after the 'a'.
    return need > back ? n - back : n;
  }
  return n;
}
template <class J>
Err emitImpl(const Args& a, const J& value, const std::function<void()>& text) {
  if (!a.JSON) {
    text();
    return std::nullopt;
  }
  *streams().out << encodeJSON(value, JsonStyle::Indent) << '\n';
  return flushOut();
}
}  // namespace

std::string terminalSafe(std::string_view text) {
  // Everything before the first character to replace is copied in one go; the loop then decodes
  // the rest. ESC followed by "[0m" becomes U+FFFD and "[0m".
  size_t start = firstUnsafe(text);
  std::string safe(text.substr(0, start));
  safe.reserve(text.size());
  for (size_t i = start; i < text.size();) {
    Rune r = decodeRune(text, i);
    if (r.cp < 0 || unsafe(r.cp)) {
      safe += kReplacement;
    } else {
      safe.append(text, i, r.size);
    }
    i += r.size;
  }
  return safe;
}

Err ContentOut::write(std::string_view piece) {
  std::ostream& o = *streams().out;
  if (!streams().outTerminal) {
    o.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  } else {
    held_.append(piece);
    // Joins a character split between pieces: 0xE2 0x82 and then 0xAC prints as one character,
    // where treating each piece alone would give three replacements. At most three bytes stay in
    // held_.
    size_t whole = cutCharacter(held_);
    o << terminalSafe(std::string_view(held_).substr(0, whole));
    held_.erase(0, whole);
  }
  if (!o) return plainErr("write stdout: output error");
  return std::nullopt;
}

Err ContentOut::finish() {
  // No further bytes can complete what is still held, so it comes out as replacement characters.
  if (!held_.empty()) *streams().out << terminalSafe(held_);
  held_.clear();
  return flushOut();
}

Err outContent(std::string_view text) {
  ContentOut c;
  if (Err e = c.write(text)) return e;
  return c.finish();
}

Err emit(const Args& a, const json& value, const std::function<void()>& text) {
  return emitImpl(a, value, text);
}

Err emit(const Args& a, const record& value, const std::function<void()>& text) {
  return emitImpl(a, value, text);
}

void note(const Args& a, std::string_view line) {
  if (a.JSON || a.Bool("q") || a.Bool("quiet")) return;
  std::ostream& e = *streams().err;
  writeSafe(e, line);
  e << '\n';
  e.flush();
}

void out(std::string_view text) { writeSafe(*streams().out, text); }

void errOut(std::string_view text) {
  writeSafe(*streams().err, text);
  streams().err->flush();
}

Err flushOut() {
  std::ostream& o = *streams().out;
  // Buffered output may fail only when it is really written, so the stream is tested after the
  // flush.
  o.flush();
  if (!o) return plainErr("write stdout: output error");
  return std::nullopt;
}

int finish(const CmdRef& c, const Args* args, const Err& e) {
  if (!e) return kExitOK;
  int code = e->code;
  std::string hint = e->hint;
  std::string p(c.persona), n(c.name);
  // Usage errors are handled first; the hint set here keeps the defaults below from applying. A
  // hint that came with the error is kept in both places.
  if (code == kExitUsage && hint.empty()) {
    hint = "usage: " + p + " " + n + " " + std::string(c.synopsis) + " (more: " + p + " help " + n +
           ")";
  }
  if (hint.empty() && !n.empty()) {
    if (code == kExitAuth) {
      hint = p == "zorbu" ? "sign in again: `zorbu login URL`" : "check the token: `ozm whoami`";
    } else if (code == kExitNotFound) {
      hint = "check the name or id (`" + p + " help " + n + "`)";
    } else {
      hint = "see `" + p + " help " + n + "`";
    }
  }
  // Without args the error is printed as text. Text goes to standard error, the JSON object to
  // standard output.
  if (!args || !args->JSON) {
    std::string text = "error: " + e->msg + "\n";
    if (!hint.empty()) text += "hint: " + hint + "\n";
    errOut(text);
    return code;
  }
  // json sorts its keys, so the line reads like {"error":"...","exit":1,"ok":false}, with hint
  // between exit and ok.
  json obj = {{"ok", false}, {"error", e->msg}, {"exit", code}};
  if (!hint.empty()) obj["hint"] = hint;
  std::ostream& o = *streams().out;
  o << encodeJSON(obj, JsonStyle::Compact) << '\n';
  o.flush();
  return code;
}

void fail(const Args* args, const cliErr& e, std::string_view hint) {
  // Keeps only the message of e: its hint and code are replaced, and the code finish returns is
  // dropped, so this call does not end the program.
  finish(CmdRef{}, args, cliErr{e.msg, std::string(hint), kExitUsage});
}

}  // namespace ozcli
