#include "util/io/io.h"

#include <algorithm>
#include <cstring>

#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::io {

const errors::Error& ErrEOF() {
  static const errors::Error err = errors::Error::Sentinel("EOF");
  return err;
}

const errors::Error& ErrInvalid() {
  static const errors::Error err = errors::Error::Sentinel("invalid argument");
  return err;
}

const errors::Error& ErrNotExist() {
  static const errors::Error err = errors::Error::Sentinel("file does not exist");
  return err;
}

void Close(Closer& closer) {
  if (auto st = closer.Close(); !st) {
    log::Warn(gofmt::Sprintf("failed to close %v: %v", closer.Describe(), st.error()));
  }
}

namespace {

class FuncCloser : public Closer {
 public:
  explicit FuncCloser(std::function<errors::Status()> fn) : fn_(std::move(fn)) {}
  errors::Status Close() override { return fn_ ? fn_() : errors::Status(); }

 private:
  std::function<errors::Status()> fn_;
};

class ComposableFS : public FS {
 public:
  explicit ComposableFS(std::vector<std::shared_ptr<const FS>> systems)
      : systems_(std::move(systems)) {}

  errors::Result<std::unique_ptr<File>> Open(std::string_view name) const override {
    errors::Error last = errors::Error::Wrap(gofmt::Sprintf("open %s", name), ErrNotExist());
    for (const auto& fs : systems_) {
      auto f = fs->Open(name);
      if (f) return f;
      last = f.error();
    }
    return errors::Fail(std::move(last));
  }

 private:
  std::vector<std::shared_ptr<const FS>> systems_;
};

}  // namespace

std::unique_ptr<Closer> NewCloser(std::function<errors::Status()> fn) {
  return std::make_unique<FuncCloser>(std::move(fn));
}

Closer& NopCloser() {
  static FuncCloser* nop = new FuncCloser(nullptr);
  return *nop;
}

errors::Result<size_t> ByteReadSeeker::Read(std::span<char> buf) {
  if (offset_ >= static_cast<int64_t>(data_.size())) return errors::Fail(ErrEOF());
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(offset_));
  std::memcpy(buf.data(), data_.data() + offset_, n);
  offset_ += static_cast<int64_t>(n);
  return n;
}

errors::Result<int64_t> ByteReadSeeker::Seek(int64_t offset, int whence) {
  const int64_t size = static_cast<int64_t>(data_.size());
  int64_t base = 0;
  switch (whence) {
    case kSeekStart: base = 0; break;
    case kSeekCurrent: base = offset_; break;
    case kSeekEnd: base = size; break;
    default: return errors::Fail(errors::Error::Wrap("seek ", ErrInvalid()));
  }
  // Compare before adding so that extreme offsets cannot overflow.
  if (offset < -base || offset > size - base) {
    return errors::Fail(errors::Error::Wrap("seek ", ErrInvalid()));
  }
  offset_ = base + offset;
  return offset_;
}

std::unique_ptr<ByteReadSeeker> NewByteReadSeeker(std::string data) {
  return std::make_unique<ByteReadSeeker>(std::move(data));
}

std::shared_ptr<const FS> NewComposableFS(std::vector<std::shared_ptr<const FS>> systems) {
  return std::make_shared<ComposableFS>(std::move(systems));
}

}  // namespace vuvedu::io
