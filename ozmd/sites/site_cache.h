#pragma once
// What serving an app's files needs, kept between requests so that a page in the steady
// state costs no database query: the apps and their versions' file lists, dropped
// whenever the service changes anything, and the files' contents by digest, bounded in
// bytes with the least recently used going first. A content cannot go stale: the digest
// names its bytes.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "storage/store.h"

namespace ozmd {

// One version of an app as its site serves it.
struct SiteVersion {
  bool kept = false;  // false: no such version (any more)
  int64_t created = 0;
  struct File {
    std::string digest;
    int64_t size = 0;
  };
  std::map<std::string, File, std::less<>> files;
};

// A file's bytes, and their gzip form made the first time a client can take it. Large
// bytes are kept in a memory file of their own (while few are), from which the server
// sends them without copying them through its own memory.
class Content {
 public:
  explicit Content(std::string bytes);
  ~Content();
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;

  std::string_view bytes() const { return view_; }
  // The memory file holding bytes() from its start; -1 when they are kept as a string.
  int fd() const { return fd_; }
  // Empty when gzip would not save enough to be worth a client's decoding.
  std::string_view gzipped() const;

 private:
  std::string bytes_;  // when not in a memory file
  int fd_ = -1;
  void* map_ = nullptr;  // the memory file, mapped read-only
  std::string_view view_;
  mutable std::once_flag once_;
  mutable std::string gzip_;  // made once, under once_
};

class SiteCache {
 public:
  // Contents over maxBytes / 4 are never kept: one large file must not push out a site.
  explicit SiteCache(size_t maxBytes) : maxBytes_(maxBytes) {}

  // Taken before reading the database for something to put here: what was read under
  // an older generation may already be stale and is then not kept.
  uint64_t generation();
  // Drops every app and version (called after each change the service makes).
  void changed();

  // Whether the app is known here; found tells whether it exists.
  bool app(std::string_view name, App& out, bool& found);
  void putApp(uint64_t generation, const std::string& name, const App* app);
  std::shared_ptr<const SiteVersion> version(std::string_view app, int64_t version);
  void putVersion(uint64_t generation, const std::string& app, int64_t version,
                  std::shared_ptr<const SiteVersion> v);

  std::shared_ptr<const Content> content(const std::string& digest);
  // Keeps the content when it fits; returns it either way. The bound counts the bytes; a
  // gzip form, always smaller, comes on top.
  std::shared_ptr<const Content> putContent(const std::string& digest, std::string bytes);

  size_t contentBytes();

 private:
  struct AppEntry {
    bool found = false;
    App app;
  };
  // Guards every member below but maxBytes_. A leaf; the service takes it under its own
  // lock in changed().
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::map<std::string, AppEntry, std::less<>> apps_;
  std::map<std::pair<std::string, int64_t>, std::shared_ptr<const SiteVersion>> versions_;

  const size_t maxBytes_;
  size_t bytes_ = 0;
  // Most recently used first.
  std::list<std::pair<std::string, std::shared_ptr<const Content>>> lru_;
  std::unordered_map<std::string, decltype(lru_)::iterator> byDigest_;
};

}  // namespace ozmd
