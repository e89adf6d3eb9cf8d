#include "writer/publisher.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "writer/files.h"

namespace quillery::writer {

namespace {

std::mutex hook_mu;
std::function<void(const std::vector<std::string>&)> batch_hook;

std::function<void(const std::vector<std::string>&)> batchHook() {
  std::lock_guard<std::mutex> l(hook_mu);
  return batch_hook;
}

// File systems whose syncfs writes out every dirty file and its metadata and
// waits for it. A FUSE or network file system may only pass the data on, so
// those get an fsync per file.
bool syncfsCoversFiles(decltype(statfs::f_type) type) {
  switch (static_cast<unsigned long>(type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// One file of a batch on its way to the disk.
struct Pending {
  std::string tmp;
  int fd = -1;
  std::optional<Error> err;

  void fail(Error e) {
    if (fd >= 0) close(fd);
    fd = -1;
    if (!tmp.empty()) unlink(tmp.c_str());
    err = std::move(e);
  }
};

// Makes every file of the batch that is still open durable, or fails it.
void makeDurable(std::vector<Pending>& files, bool batch) {
  struct Group {
    dev_t dev;
    std::vector<size_t> files;
  };
  std::vector<Group> groups;
  std::vector<size_t> each;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].fd < 0) continue;
    struct stat st;
    struct statfs sf;
    if (!batch || fstat(files[i].fd, &st) != 0 || fstatfs(files[i].fd, &sf) != 0 ||
        !syncfsCoversFiles(sf.f_type)) {
      each.push_back(i);
      continue;
    }
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const Group& x) { return x.dev == st.st_dev; });
    if (g == groups.end()) {
      groups.push_back(Group{st.st_dev, {}});
      g = groups.end() - 1;
    }
    g->files.push_back(i);
  }
  for (const Group& g : groups) {
    int fd = files[g.files.front()].fd;
    // syncfs ends with the metadata it writes last, possibly still in the
    // disk's write cache; the fdatasync of a file that is clean by now
    // sends the cache flush after it.
    if (syncfs(fd) != 0 || fdatasync(fd) != 0) {
      each.insert(each.end(), g.files.begin(), g.files.end());
      continue;
    }
    for (size_t i : g.files) {
      // The file's own write-back error, if its data could not be written.
      if (sync_file_range(files[i].fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE) != 0) {
        files[i].fail(OSError("sync", files[i].tmp, errno));
      }
    }
  }
  for (size_t i : each) {
    if (fsync(files[i].fd) != 0) files[i].fail(OSError("sync", files[i].tmp, errno));
  }
}

}  // namespace

void SetBatchDurableHookForTesting(std::function<void(const std::vector<std::string>&)> hook) {
  std::lock_guard<std::mutex> l(hook_mu);
  batch_hook = std::move(hook);
}

FilePublisher::FilePublisher() : FilePublisher(Options()) {}

FilePublisher::FilePublisher(Options opts) : opts_(opts) {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    // No thread to be had: Publish writes each file on its caller's thread.
  }
}

FilePublisher::~FilePublisher() { Close(); }

void FilePublisher::Publish(std::string path, std::string data, mode_t mode, Done done) {
  std::unique_lock<std::mutex> l(mu_);
  if (!closed_ && !thread_.joinable()) {
    l.unlock();
    std::vector<Item> one;
    one.push_back(Item{std::move(path), std::move(data), mode, std::move(done)});
    publishBatch(one);
    return;
  }
  // A file larger than the whole allowance still goes when nothing waits.
  not_full_.wait(l, [&] {
    return closed_ || queue_.empty() ||
           (queue_.size() < opts_.max_queued &&
            queued_bytes_ + data.size() <= opts_.max_queued_bytes);
  });
  if (closed_) {
    l.unlock();
    done(Fail(Error("publisher closed")));
    return;
  }
  queued_bytes_ += data.size();
  queue_.push_back(Item{std::move(path), std::move(data), mode, std::move(done)});
  // The publisher waits for a first file, or for a full batch.
  bool wake = queue_.size() == 1 || queue_.size() >= std::max<size_t>(1, opts_.max_batch);
  l.unlock();
  if (wake) not_empty_.notify_one();
}

void FilePublisher::Close() {
  std::lock_guard<std::mutex> c(close_mu_);
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FilePublisher::loop() {
  std::vector<Item> batch;
  const size_t max_batch = std::max<size_t>(1, opts_.max_batch);
  auto last = std::chrono::steady_clock::now() - opts_.min_interval;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(mu_);
      not_empty_.wait(l, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;  // closed, and everything published
      // Gather more while the previous batch is recent, unless a full batch
      // waits already.
      not_empty_.wait_until(l, last + opts_.min_interval,
                            [&] { return closed_ || queue_.size() >= max_batch; });
      last = std::chrono::steady_clock::now();
      while (!queue_.empty() && batch.size() < max_batch) {
        queued_bytes_ -= queue_.front().data.size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    not_full_.notify_all();
    publishBatch(batch);
    batch.clear();
  }
}

void FilePublisher::publishBatch(std::vector<Item>& batch) {
  std::vector<Pending> files(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    auto t = CreateTemporary(batch[i].path, batch[i].mode);
    if (!t) {
      files[i].err = t.error();
      continue;
    }
    files[i].fd = t->fd;
    files[i].tmp = std::move(t->path);
    if (auto st = WriteAll(files[i].fd, batch[i].data, files[i].tmp); !st) {
      files[i].fail(st.error());
    }
    std::string().swap(batch[i].data);  // written; the memory can go
  }

  makeDurable(files, opts_.batch_flush);

  if (auto hook = batchHook()) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (files[i].fd >= 0) paths.push_back(batch[i].path);
    }
    hook(paths);
  }

  for (size_t i = 0; i < batch.size(); ++i) {
    Pending& f = files[i];
    if (f.fd >= 0) {
      int rc = close(f.fd);
      f.fd = -1;
      if (rc != 0) {
        f.fail(OSError("close", f.tmp, errno));
      } else if (rename(f.tmp.c_str(), batch[i].path.c_str()) != 0) {
        f.fail(OSError("rename " + f.tmp, batch[i].path, errno));
      }
    }
    if (f.err) {
      batch[i].done(Fail(*f.err));
    } else {
      batch[i].done(Status{});
    }
  }
}

}  // namespace quillery::writer
