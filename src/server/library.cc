#include "server/library.h"

namespace quillery::server {

Library::Library(std::shared_ptr<const writer::Writer> w)
    : cache_(std::make_unique<writer::LibraryCache>(std::move(w))) {}

Result<std::shared_ptr<const LibraryBooks>> Library::ListBooks() const {
  return cache_->ListBooks();
}

std::shared_ptr<const ChapterList> Library::ListChapters(const std::string& slug) const {
  return cache_->ListChapters(slug);
}

std::shared_ptr<const HomePage> PageCache::Home(
    const std::shared_ptr<const LibraryBooks>& listing, const std::function<HomePage()>& render) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (home_ && home_listing_ == listing) return home_;
  }
  // Rendered outside the lock; two requests may render the same listing at
  // once, and either result is right.
  auto piece = std::make_shared<const HomePage>(render());
  std::lock_guard<std::mutex> l(mu_);
  home_listing_ = listing;
  home_ = piece;
  return piece;
}

std::shared_ptr<const DrawerText> PageCache::Drawer(
    const std::string& slug, const std::shared_ptr<const ChapterList>& listing,
    const std::function<DrawerText()>& render) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = drawers_.find(slug);
    if (it != drawers_.end() && it->second.listing == listing) {
      it->second.used = ++clock_;
      return it->second.entries;
    }
  }
  auto entries = std::make_shared<const DrawerText>(render());
  std::lock_guard<std::mutex> l(mu_);
  if (drawers_.size() >= kMaxDrawers && !drawers_.contains(slug)) {
    auto oldest = drawers_.begin();
    for (auto it = drawers_.begin(); it != drawers_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    drawers_.erase(oldest);
  }
  drawers_[slug] = DrawerEntry{listing, entries, ++clock_};
  return entries;
}

}  // namespace quillery::server
