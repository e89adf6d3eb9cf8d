/*
 * Passes library reads on to the writer's cache, and keeps rendered pages, drawers and feeds for
 * as long as the listing they came from stays the same object. Each lookup checks under the mutex,
 * renders with it released, then locks again to store. Drawers and feeds share one use counter,
 * whose stamps decide what is evicted when a map is full.
 */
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

writer::BookListing Library::Facts(const std::string& slug) const { return cache_->Facts(slug); }

std::shared_ptr<const HomePage> PageCache::Home(
    const std::shared_ptr<const LibraryBooks>& listing, const std::function<HomePage()>& render) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Comparing pointers is enough because home_listing_ owns the old listing, so its address
    // cannot be reused while it is kept. The test of home_ covers the time before the first
    // render.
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
  // Replacing a kept slug adds no entry, so only a new one evicts: with 64 drawers held, a 65th
  // slug drops the one with the smallest stamp.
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

std::shared_ptr<const KeptFeed> PageCache::Feed(const std::string& key,
                                                const std::shared_ptr<const LibraryBooks>& listing,
                                                const std::string& basis,
                                                const std::function<KeptFeed()>& render) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = feeds_.find(key);
    // The listing is compared by identity but basis by value, so an equal string built anew still
    // matches.
    if (it != feeds_.end() && it->second.listing == listing && it->second.basis == basis) {
      it->second.used = ++clock_;
      return it->second.feed;
    }
  }
  // If render throws, the feed kept before stays as it was.
  auto feed = std::make_shared<const KeptFeed>(render());
  std::lock_guard<std::mutex> l(mu_);
  if (feeds_.size() >= kMaxFeeds && !feeds_.contains(key)) {
    auto oldest = feeds_.begin();
    for (auto it = feeds_.begin(); it != feeds_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    feeds_.erase(oldest);
  }
  feeds_[key] = FeedEntry{listing, basis, feed, ++clock_};
  return feed;
}

}  // namespace quillery::server
