#pragma once
// A disk on which every flush to stable storage takes a while (a network
// share, a USB stick, an antivirus that hooks each flush): the machine's file
// system with a fixed delay added to each flush of a file or of a folder.
// The delay is a sleep
// of the calling thread, so flushes made at the same time by several threads
// overlap, as they do on a share that keeps several requests in flight; a
// device that serialises its flushes would overlap less.
#include <chrono>
#include <memory>
#include <thread>

#include "automation/FileSystem.h"

namespace vexa::bench {

class SlowFileSystem : public ForwardingFileSystem {
 public:
  SlowFileSystem(FileSystem& real, std::chrono::microseconds delay) : ForwardingFileSystem(real), delay_(delay) {}

  std::unique_ptr<OutputFile> create(const std::string& path, bool exclusive) override {
    return std::make_unique<File>(real_.create(path, exclusive), delay_);
  }
  void flushFolder(const std::string& folder) override {
    real_.flushFolder(folder);
    std::this_thread::sleep_for(delay_);
  }

 private:
  class File : public OutputFile {
   public:
    File(std::unique_ptr<OutputFile> real, std::chrono::microseconds delay) : real_(std::move(real)), delay_(delay) {}
    void write(const void* data, std::size_t size) override { real_->write(data, size); }
    void flush() override {
      real_->flush();
      std::this_thread::sleep_for(delay_);
    }
    void close() override { real_->close(); }

   private:
    std::unique_ptr<OutputFile> real_;
    std::chrono::microseconds delay_;
  };

  std::chrono::microseconds delay_;
};

}  // namespace vexa::bench
