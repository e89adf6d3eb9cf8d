// Durable file writes off the caller's thread, made durable in batches.
//
// Publish hands over a file's final path and its whole content and returns
// at once; it waits only while the hand-off is full. A thread of the
// publisher writes each file to a temporary beside its target, makes a whole
// batch durable together and only then renames the batch's files into place,
// in the order they were handed over. So no file ever appears under its final
// name before its content is on the disk, also across a power loss, while
// many files share the cost of one flush. A crash leaves at most the
// temporaries of the batch in flight (RemoveStaleTemporaries clears them).
//
// Making a batch durable: on file systems where syncfs writes out and waits
// for everything (ext2/3/4, XFS, Btrfs, F2FS, tmpfs), one syncfs per file
// system followed by one fdatasync, which sends the disk a cache flush after
// the metadata syncfs wrote last; elsewhere, or when that fails, an fsync of
// each file. Each file's own write-back error is checked before its rename.
//
// A batch is taken once Options::min_interval has passed since the previous
// one was taken, or at once when max_batch files wait or at Close: at most
// max_batch files, whatever was handed over meanwhile. Batches thus grow with
// the load, the flushes stay few when files come slowly, and no file waits
// much longer than min_interval plus one flush.
//
// Thread-safety: Publish may be called from any number of threads. `done`
// runs on the publisher's thread (or on the caller's, when the publisher
// could not start a thread or is closed); it must not call Publish or Close.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace quillery::writer {

class FilePublisher {
 public:
  struct Options {
    size_t max_batch = 128;                      // files made durable together at most
    size_t max_queued = 1024;                    // files handed over and not yet taken
    size_t max_queued_bytes = 8u << 20;          // their content, in bytes
    std::chrono::milliseconds min_interval{20};  // between two batches
    bool batch_flush = true;                     // false: always one fsync per file
  };
  // The outcome of one file: no error once it is durable under its final
  // name; otherwise the error, and nothing of it is left on the disk (an
  // earlier file at the path is unchanged).
  using Done = std::function<void(Status)>;

  FilePublisher();
  explicit FilePublisher(Options opts);
  ~FilePublisher();  // Close()
  FilePublisher(const FilePublisher&) = delete;
  FilePublisher& operator=(const FilePublisher&) = delete;

  // Queues data to be published under path, whose directory must exist, with
  // the permission bits mode (before the umask).
  void Publish(std::string path, std::string data, mode_t mode, Done done);

  // Publishes everything handed over, waits until every done has run and
  // ends the thread. Later Publish calls fail at once.
  void Close();

 private:
  struct Item {
    std::string path;
    std::string data;
    mode_t mode;
    Done done;
  };
  void loop();
  void publishBatch(std::vector<Item>& batch);

  const Options opts_;
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<Item> queue_;
  size_t queued_bytes_ = 0;
  bool closed_ = false;
  std::mutex close_mu_;  // one Close at a time
  std::thread thread_;
};

// Test seam: when set, runs on the publisher's thread after each batch is
// durable and before its files are renamed, with their final paths.
void SetBatchDurableHookForTesting(std::function<void(const std::vector<std::string>&)> hook);

}  // namespace quillery::writer
