/*
 * Builds a container by placing the payload, its trailer and any extra bytes at one point of an
 * executable, either at its end or in front of a Mach-O signature. make_container picks that point
 * through find_signature, has make_trailer describe the payload, and then corrects the load
 * commands whose sizes and offsets the insertion changed. The little-endian helpers do no bounds
 * checks, so callers compare sizes before they read. The file functions report failure through the
 * return value and, if the caller passed a string, the system's error text.
 */
#include "tools/kqbundle/container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kqbundle {
namespace {

std::uint64_t get_le(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

void set_le(Bytes& b, std::size_t at, std::size_t n, std::uint64_t v) {
  for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_le(Bytes& b, std::size_t n, std::uint64_t v) {
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Signature {
  std::size_t command = 0;  // offset of LC_CODE_SIGNATURE
  std::size_t dataoff = 0;
  std::optional<std::size_t> linkedit;  // offset of the __LINKEDIT segment command
};

// The code signature of a well-formed Mach-O 64 file; none for anything else.
std::optional<Signature> find_signature(std::span<const std::uint8_t> exe) {
  if (exe.size() < 32 || get_le(exe, 0, 4) != 0xFEEDFACF) return std::nullopt;
  const std::uint64_t ncmds = get_le(exe, 16, 4);
  const std::uint64_t end = 32 + get_le(exe, 20, 4);
  // All commands must lie inside the file; the loop below then only has to compare with end.
  if (end > exe.size()) return std::nullopt;
  std::optional<Signature> found;
  std::optional<std::size_t> linkedit;
  std::uint64_t at = 32;
  for (std::uint64_t i = 0; i < ncmds && at + 8 <= end; ++i) {
    const std::uint64_t cmd = get_le(exe, at, 4);
    const std::uint64_t size = get_le(exe, at + 4, 4);
    // A command shorter than its own 8-byte head would stall or misalign the walk, since at
    // advances by size. Stopping here keeps what was found so far.
    if (size < 8 || at + size > end) break;
    if (cmd == 0x1D && size >= 16) found = Signature{at, static_cast<std::size_t>(get_le(exe, at + 8, 4)), {}};
    // Eleven bytes include the terminating zero, so a longer name with the same start does not
    // match. The 56 bytes reach to the end of the file size field at offset 48.
    if (cmd == 0x19 && size >= 56 && std::memcmp(exe.data() + at + 8, "__LINKEDIT", 11) == 0) linkedit = at;
    at += size;
  }
  if (!found || found->dataoff > exe.size()) return std::nullopt;
  found->linkedit = linkedit;
  return found;
}

}  // namespace

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // XOR comes before the multiplication, which wraps modulo 2^64; the reverse order would be a
  // different hash. Empty input returns the start value.
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}

Bytes make_trailer(std::span<const std::uint8_t> payload, std::uint64_t offset, std::uint32_t target,
                   const ContainerOptions& o) {
  Bytes t;
  t.reserve(kTrailerSize);
  // 8 bytes of magic, four 4-byte fields and three 8-byte fields make the 48 of kTrailerSize.
  // Values set in the options replace the computed ones without any check.
  for (std::size_t i = 0; i < 8; ++i) t.push_back(i < o.magic.size() ? static_cast<std::uint8_t>(o.magic[i]) : 0);
  put_le(t, 4, o.container_version);
  put_le(t, 4, o.runtime_version);
  put_le(t, 4, o.image_version);
  put_le(t, 4, o.trailer_target.value_or(target));
  put_le(t, 8, o.payload_offset.value_or(offset));
  put_le(t, 8, o.payload_length.value_or(payload.size()));
  put_le(t, 8, o.checksum.value_or(fnv1a64(payload)));
  return t;
}

Bytes make_container(std::span<const std::uint8_t> exe, std::span<const std::uint8_t> payload, std::uint32_t target,
                     const ContainerOptions& o) {
  const std::optional<Signature> sig = o.before_signature ? find_signature(exe) : std::nullopt;
  // Everything before this offset keeps its place, so it is also the payload offset for the
  // trailer.
  const std::size_t at = sig ? sig->dataoff : exe.size();

  Bytes inserted(payload.begin(), payload.end());
  const Bytes trailer = make_trailer(payload, at, target, o);
  inserted.insert(inserted.end(), trailer.begin(), trailer.end());
  inserted.insert(inserted.end(), o.after_trailer.begin(), o.after_trailer.end());

  Bytes out(exe.begin(), exe.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), inserted.begin(), inserted.end());
  out.insert(out.end(), exe.begin() + static_cast<std::ptrdiff_t>(at), exe.end());
  if (sig) {
    // The command offsets were found in exe and are used in out unchanged, which holds as long as
    // the signature data lies behind the load commands.
    set_le(out, sig->command + 8, 4, sig->dataoff + inserted.size());
    if (sig->linkedit) {
      const std::size_t seg = *sig->linkedit;
      const std::uint64_t filesize = get_le(out, seg + 48, 8) + inserted.size();
      set_le(out, seg + 48, 8, filesize);
      // The segment's memory size must cover its file size. It grows only when too small, rounded
      // up to 0x4000: a file size of 0x4001 gives 0x8000, while 0x4000 stays.
      if (get_le(out, seg + 32, 8) < filesize) set_le(out, seg + 32, 8, (filesize + 0x3FFF) & ~std::uint64_t{0x3FFF});
    }
  }
  return out;
}

std::optional<std::uint32_t> guess_target(std::span<const std::uint8_t> exe) {
  if (exe.size() >= 2 && exe[0] == 'M' && exe[1] == 'Z') return 1;
  if (exe.size() >= 4 && get_le(exe, 0, 4) == 0xFEEDFACF) return 2;
  // The octal escape ends after three digits; a hexadecimal one would take the E as a further
  // digit.
  if (exe.size() >= 20 && std::memcmp(exe.data(), "\177ELF", 4) == 0) {
    switch (get_le(exe, 18, 2)) {
      case 62: return 3;
      case 183: return 4;
    }
  }
  return std::nullopt;
}

std::optional<Bytes> read_file(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  Bytes out;
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken before close, which may overwrite errno.
      if (error) *error = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

bool write_executable(const std::string& path, std::span<const std::uint8_t> bytes, std::string* error) {
  // The umask can remove bits from this mode, and O_TRUNC empties an existing file at once, so a
  // later failure leaves it incomplete.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  const auto failed = [&] {
    if (error) *error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  };
  if (fd < 0) return failed();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    // write may accept only part of the data; the next round continues behind it.
    done += static_cast<std::size_t>(n);
  }
  // The mode of an existing file is not changed by open.
  if (::fchmod(fd, 0755) != 0) return failed();
  // Some write errors surface only here. failed() is not used because it would close the
  // descriptor a second time.
  if (::close(fd) != 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace kqbundle
