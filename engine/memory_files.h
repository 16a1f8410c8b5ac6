#pragma once
// Sources and sinks in memory: for runs on bytes that are not a file, tests and fuzzing above all.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace engine {

// Bytes in memory as a source; it reads what `bytes` holds when read.
class MemorySource final : public ByteSource {
 public:
  MemorySource(std::string name, const std::vector<uint8_t>& bytes) : name_(std::move(name)), bytes_(bytes) {}

  const char* Name() const override { return name_.c_str(); }
  bool Open(std::string&) override { return true; }
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override;
  bool Close() override { return true; }

 private:
  std::string name_;
  const std::vector<uint8_t>& bytes_;
};

// An output in memory; `bytes()` holds it, and `committed()` says whether the run completed it.
class MemorySink final : public ByteSink {
 public:
  SinkStatus Create() override;
  bool WriteAt(int64_t offset, const void* bytes, int64_t count) override;
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override;
  int64_t Size() override { return created_ ? static_cast<int64_t>(bytes_.size()) : -1; }
  SinkStatus Commit() override;
  void Discard() override;

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  bool committed() const { return committed_; }

 private:
  std::vector<uint8_t> bytes_;
  bool created_ = false;
  bool committed_ = false;
};

}  // namespace engine
