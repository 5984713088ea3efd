/*
 * Keeps three lookups behind one mutex: apps by name, file lists by app and version, and contents
 * by digest. A reader calls generation() before its database read and hands the number to putApp
 * or putVersion, which drop the result if changed() ran in between. Contents stay through
 * changed() and leave from the tail of a list ordered by use. They go out as shared pointers, so a
 * caller can go on reading one after its eviction.
 */
#include "sites/site_cache.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>

namespace ozmd {

namespace {

// Smaller files gain too little from gzip to pay for the client's decoding.
constexpr size_t kMinGzipBytes = 256;

std::string gzip(std::string_view in) {
  z_stream z{};
  // 31: a gzip wrapper around the deflate stream.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return "";
  }
  // deflateBound covers the worst case, so a single Z_FINISH call can take the whole input; any
  // result but Z_STREAM_END gives an empty string.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return "";
  out.shrink_to_fit();
  return out;
}

// Contents from this size on go to a memory file, while fewer than kMaxContentFiles are:
// each holds a descriptor, which the connections and the database need too.
constexpr size_t kContentFileBytes = 64 * 1024;
constexpr int kMaxContentFiles = 256;
std::atomic<int> contentFiles{0};

// A read-only mapping of a new memory file holding bytes, with its descriptor; nullptr
// when one cannot be made (the bytes then stay a string).
void* toMemoryFile(const std::string& bytes, int& fd) {
  // The slot is taken before the test, so two threads cannot both get the last one: with 256 held,
  // fetch_add returns 256 and the slot goes back.
  if (contentFiles.fetch_add(1) >= kMaxContentFiles) {
    contentFiles.fetch_sub(1);
    return nullptr;
  }
  fd = ::memfd_create("ozmd-content", MFD_CLOEXEC);
  size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  void* map = done == bytes.size() ? ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0)
                                   : MAP_FAILED;
  if (map != MAP_FAILED) return map;
  if (fd >= 0) ::close(fd);
  fd = -1;
  contentFiles.fetch_sub(1);
  return nullptr;
}

}  // namespace

Content::Content(std::string bytes) {
  if (bytes.size() >= kContentFileBytes) map_ = toMemoryFile(bytes, fd_);
  if (map_) {
    view_ = std::string_view(static_cast<const char*>(map_), bytes.size());
  } else {
    // The view is set after the move: a short string's characters lie inside the string object
    // itself.
    bytes_ = std::move(bytes);
    view_ = bytes_;
  }
}

Content::~Content() {
  if (!map_) return;
  ::munmap(map_, view_.size());
  ::close(fd_);
  contentFiles.fetch_sub(1);
}

std::string_view Content::gzipped() const {
  std::call_once(once_, [this] {
    if (view_.size() < kMinGzipBytes) return;
    std::string z = gzip(view_);
    // The gzip form must save over a tenth: for 1000 bytes, 899 are kept and 900 are not.
    if (!z.empty() && z.size() < view_.size() - view_.size() / 10) gzip_ = std::move(z);
  });
  return gzip_;
}

uint64_t SiteCache::generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

void SiteCache::changed() {
  std::lock_guard lock(mu_);
  ++generation_;
  apps_.clear();
  versions_.clear();
}

bool SiteCache::app(std::string_view name, App& out, bool& found) {
  std::lock_guard lock(mu_);
  auto it = apps_.find(name);
  if (it == apps_.end()) return false;
  found = it->second.found;
  if (found) out = it->second.app;
  return true;
}

void SiteCache::putApp(uint64_t generation, const std::string& name, const App* app) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  // A null app is stored as known to be missing, so the next app() call answers without a query.
  apps_[name] = app ? AppEntry{true, *app} : AppEntry{};
}

std::shared_ptr<const SiteVersion> SiteCache::version(std::string_view app, int64_t version) {
  std::lock_guard lock(mu_);
  auto it = versions_.find(std::make_pair(std::string(app), version));
  return it == versions_.end() ? nullptr : it->second;
}

void SiteCache::putVersion(uint64_t generation, const std::string& app, int64_t version,
                           std::shared_ptr<const SiteVersion> v) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  versions_[std::make_pair(app, version)] = std::move(v);
}

std::shared_ptr<const Content> SiteCache::content(const std::string& digest) {
  std::lock_guard lock(mu_);
  auto it = byDigest_.find(digest);
  if (it == byDigest_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

std::shared_ptr<const Content> SiteCache::putContent(const std::string& digest, std::string bytes) {
  // Made before the lock is taken, so filling a memory file holds up no other caller.
  auto made = std::make_shared<const Content>(std::move(bytes));
  size_t size = made->bytes().size();
  std::lock_guard lock(mu_);
  if (size > maxBytes_ / 4) return made;
  if (auto it = byDigest_.find(digest); it != byDigest_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  // With a bound of 1000 and 900 held, adding 200 evicts from the tail until at most 800 remain.
  while (!lru_.empty() && bytes_ + size > maxBytes_) {
    bytes_ -= lru_.back().second->bytes().size();
    // The key is read from the list node, so the map entry goes before the node does.
    byDigest_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(digest, made);
  byDigest_[digest] = lru_.begin();
  bytes_ += size;
  return made;
}

size_t SiteCache::contentBytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace ozmd
