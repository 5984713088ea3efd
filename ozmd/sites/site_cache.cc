/*
 * Keeps apps, version file lists and file contents in memory under one mutex, and compresses
 * contents on demand. Apps and versions follow the generation: a caller takes the number, reads
 * the database, and its result is kept only if changed() has not run since. Contents are found by
 * digest through byDigest_, whose iterators point into lru_, so both must change together along
 * with bytes_. Results are copies or shared pointers, so they outlive an eviction.
 */
#include "sites/site_cache.h"

#include <zlib.h>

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
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete.
  // Anything but Z_STREAM_END counts as a failure and gives an empty string.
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

}  // namespace

std::string_view Content::gzipped() const {
  std::call_once(once_, [this] {
    if (bytes_.size() < kMinGzipBytes) return;
    std::string z = gzip(bytes_);
    // gzip must save more than a tenth: 1000 bytes have to shrink below 900. Otherwise gzip_ stays
    // empty, and call_once keeps the attempt from being repeated.
    if (!z.empty() && z.size() < bytes_.size() - bytes_.size() / 10) gzip_ = std::move(z);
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
  // splice moves the node without invalidating iterators, so the map's entry stays right.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

std::shared_ptr<const Content> SiteCache::putContent(const std::string& digest, std::string bytes) {
  auto made = std::make_shared<const Content>(std::move(bytes));
  size_t size = made->bytes().size();
  std::lock_guard lock(mu_);
  if (size > maxBytes_ / 4) return made;
  // Another thread may have stored the same digest since the caller's miss. Its object is
  // returned, so bytes_ is not counted twice.
  if (auto it = byDigest_.find(digest); it != byDigest_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  while (!lru_.empty() && bytes_ + size > maxBytes_) {
    // The size and the digest are read from the last node, so pop_back has to come last.
    bytes_ -= lru_.back().second->bytes().size();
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
