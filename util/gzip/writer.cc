#include "util/gzip/writer.h"

#include <dlfcn.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

namespace vuvedu::gzip {
namespace {

// The library is opened on first use, so that programs that never compress at level 1 do not
// load it, and a machine without it still compresses, through zlib.
constexpr char kIsalLibrary[] = "libisal.so.2";

struct Isal {
  decltype(&::isal_deflate_init) deflate_init = nullptr;
  decltype(&::isal_deflate) deflate = nullptr;
};

const Isal* LoadIsal() {
  static const Isal* const lib = []() -> const Isal* {
    void* handle = ::dlopen(kIsalLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto* out = new Isal;
    out->deflate_init =
        reinterpret_cast<decltype(&::isal_deflate_init)>(::dlsym(handle, "isal_deflate_init"));
    out->deflate = reinterpret_cast<decltype(&::isal_deflate)>(::dlsym(handle, "isal_deflate"));
    if (out->deflate_init == nullptr || out->deflate == nullptr) {
      delete out;
      return nullptr;
    }
    return out;
  }();
  return lib;
}

constexpr int kWriterWindowBits = 15 + 16;  // the largest window, with the gzip wrapper
constexpr size_t kOutSize = 256 * 1024;
// Input is handed to the compressors in pieces their 32-bit counters can hold.
constexpr size_t kMaxPiece = size_t{1} << 30;

// How ISA-L serves a zlib level: its own level, the size of the work buffer that level needs,
// and the extra flags of the header zlib writes at that level (no name or time, Unix).
struct FastLevel {
  uint32_t level;
  uint32_t buffer_size;
  unsigned char extra_flags;
};

// Level 1 is ISA-L's fastest. The default level is its best: several times faster than zlib's
// default, for archives about a tenth larger.
std::optional<FastLevel> FastLevelFor(int level) {
  switch (level) {
    case 1:
      return FastLevel{1, ISAL_DEF_LVL1_DEFAULT, 4};  // "fastest"
    case -1:
      return FastLevel{3, ISAL_DEF_LVL3_DEFAULT, 0};
    default:
      return std::nullopt;
  }
}

}  // namespace

class Writer::Impl {
 public:
  Impl(Sink sink, int level, Engine engine) : sink_(std::move(sink)) {
    const std::optional<FastLevel> fast =
        engine == Engine::kAuto ? FastLevelFor(level) : std::nullopt;
    const Isal* isal = fast ? LoadIsal() : nullptr;
    if (isal != nullptr) {
      isal_ = isal;
      fast_ = std::make_unique<isal_zstream>();
      isal_->deflate_init(fast_.get());
      level_buf_ = std::make_unique<uint8_t[]>(fast->buffer_size);
      fast_->level = fast->level;
      fast_->level_buf = level_buf_.get();
      fast_->level_buf_size = fast->buffer_size;
      fast_->gzip_flag = IGZIP_GZIP_NO_HDR;  // the header is ours, the trailer ISA-L's
      header_[8] = fast->extra_flags;
      return;
    }
    if (deflateInit2(&zs_, level, Z_DEFLATED, kWriterWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();  // only memory can fail with valid arguments
    }
    zlib_ = true;
  }
  ~Impl() {
    if (zlib_) deflateEnd(&zs_);
  }

  errors::Status Write(std::string_view data) {
    if (closed_) return errors::Fail("gzip: write after close");
    do {
      std::string_view piece = data.substr(0, std::min(data.size(), kMaxPiece));
      data.remove_prefix(piece.size());
      if (auto st = Deflate(piece, false); !st) return st;
    } while (!data.empty());
    return {};
  }

  errors::Status Close() {
    if (closed_) return errors::Fail("gzip: write after close");
    auto st = Deflate({}, true);
    closed_ = true;
    return st;
  }

  bool Fast() const { return fast_ != nullptr; }

 private:
  errors::Status Deflate(std::string_view data, bool finish) {
    // Small streams (cache values) get a buffer their size, large ones a large buffer: the
    // buffer grows with the largest piece written.
    if (size_t want = std::clamp<size_t>(data.size() / 2 + 1024, 16 * 1024, kOutSize);
        want > out_size_) {
      out_.reset(new char[want]);
      out_size_ = want;
    }
    return fast_ ? DeflateFast(data, finish) : DeflateZlib(data, finish);
  }

  errors::Status DeflateZlib(std::string_view data, bool finish) {
    const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    while (true) {
      zs_.next_out = reinterpret_cast<Bytef*>(out_.get());
      zs_.avail_out = static_cast<uInt>(out_size_);
      int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return errors::Fail("gzip: compression failed");
      if (auto st = Emit(out_size_ - zs_.avail_out); !st) return st;
      if (finish ? rc == Z_STREAM_END : zs_.avail_out != 0) return {};
    }
  }

  errors::Status DeflateFast(std::string_view data, bool finish) {
    fast_->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
    fast_->avail_in = static_cast<uint32_t>(data.size());
    fast_->end_of_stream = finish ? 1 : 0;
    while (true) {
      size_t start = 0;
      if (!header_written_) {
        std::copy(std::begin(header_), std::end(header_), out_.get());
        start = sizeof header_;
        header_written_ = true;
      }
      fast_->next_out = reinterpret_cast<uint8_t*>(out_.get() + start);
      fast_->avail_out = static_cast<uint32_t>(out_size_ - start);
      if (isal_->deflate(fast_.get()) != COMP_OK) return errors::Fail("gzip: compression failed");
      if (auto st = Emit(out_size_ - fast_->avail_out); !st) return st;
      const bool done = finish ? fast_->internal_state.state == ZSTATE_END : fast_->avail_in == 0;
      if (done) return {};
    }
  }

  errors::Status Emit(size_t have) {
    if (have == 0) return {};
    return sink_(std::string_view(out_.get(), have));
  }

  Sink sink_;
  std::unique_ptr<char[]> out_;
  size_t out_size_ = 0;
  bool closed_ = false;
  // zlib's stream
  z_stream zs_{};
  bool zlib_ = false;
  // ISA-L's stream
  const Isal* isal_ = nullptr;
  std::unique_ptr<isal_zstream> fast_;
  std::unique_ptr<uint8_t[]> level_buf_;
  // The gzip header zlib writes (its extra flags set for the level), which ISA-L leaves to us.
  unsigned char header_[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  bool header_written_ = false;
};

Writer::Writer(Sink sink, int level, Engine engine)
    : impl_(std::make_unique<Impl>(std::move(sink), level, engine)) {}
Writer::~Writer() = default;
errors::Status Writer::Write(std::string_view data) { return impl_->Write(data); }
errors::Status Writer::Close() { return impl_->Close(); }
bool Writer::Fast() const { return impl_->Fast(); }

bool FastDeflateAvailable() { return LoadIsal() != nullptr; }

}  // namespace vuvedu::gzip
