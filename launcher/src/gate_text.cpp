/*
 * Decodes, checks, cuts and trims UTF-8 text, formats floats, and reads and replaces files. The
 * text functions that deal in characters share one decoder, utf8_next; those that go past an
 * invalid sequence step over its bad length, which is at least one byte, so their loops end. The
 * file functions report failure through errno or as an error text. Nothing here keeps state
 * between calls.
 */
#include "gate_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>

namespace {

// Decodes one scalar value at s[i]; returns its length, or 0 for an invalid
// sequence, in which case *bad is the length of its maximal invalid subpart.
size_t utf8_next(std::string_view s, size_t i, uint32_t *cp, size_t *bad) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t need;
  uint32_t v;
  unsigned char lo = 0x80, hi = 0xBF;
  // The lead byte fixes how many continuation bytes follow and gives the top bits. C0 and C1 could
  // only begin overlong forms, and F5 and above would pass U+10FFFF, so they end in the last
  // branch as one bad byte.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    v = c & 0x0F;
    // Only the first continuation byte can have a narrower range: E0 and F0 raise the lower bound
    // against overlong forms, ED lowers the upper one against surrogates, and F4 against values
    // over U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= need; k++) {
    if (i + k >= s.size()) break;
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) break;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
    v = (v << 6) | (t & 0x3F);
  }
  // The loop stopped early, at the end of the text or at a byte out of range. k counts the bytes
  // accepted so far, the lead included: E2 82 41 gives 2, and the 41 is then decoded afresh.
  if (k <= need) {
    *bad = k;
    return 0;
  }
  *cp = v;
  return need + 1;
}

bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string utf8_clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t bad = 0, n = utf8_next(s, i, &cp, &bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool utf8_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t bad = 0, n = utf8_next(s, i, &cp, &bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

size_t utf16_units(std::string_view s) {
  size_t units = 0, i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t bad = 0, n = utf8_next(s, i, &cp, &bad);
    if (n) {
      units += cp >= 0x10000 ? 2 : 1;
      i += n;
    } else {
      units += 1;  // the U+FFFD that replaces it
      i += bad;
    }
  }
  return units;
}

std::string utf8_prefix(std::string_view s, size_t count) {
  size_t i = 0;
  for (size_t k = 0; k < count && i < s.size(); k++) {
    uint32_t cp;
    size_t bad = 0, n = utf8_next(s, i, &cp, &bad);
    // An invalid sequence counts as one character here, and its bytes are kept as they are.
    i += n ? n : bad;
  }
  return std::string(s.substr(0, i));
}

std::string_view trim_unicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    uint32_t cp;
    size_t bad = 0, n = utf8_next(s, b, &cp, &bad);
    if (!n || !is_unicode_space(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last scalar value.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) start--;
    uint32_t cp;
    size_t bad = 0, n = utf8_next(s, start, &cp, &bad);
    // The character must end exactly at e. A stray continuation byte or a cut sequence fails this
    // test and stays, as does anything that is not white space.
    if (n != e - start || !is_unicode_space(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(at, end - at);
    // A "\r" at the very end of the text, with no line feed after it, stays: "a\r\n\nb\r" gives
    // "a", "" and "b\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return lines;
}

std::string float_json(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // "-d.ddde+XX", shortest digits
  std::string out;
  size_t p = 0;
  if (sci[p] == '-') {
    out += '-';
    p++;
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (size_t i = p; i < epos; i++)
    if (sci[i] != '.') digits += sci[i];
  int exp10 = std::stoi(sci.substr(epos + 1));
  // value = digits x 10^k; kk is where the decimal point falls.
  int length = static_cast<int>(digits.size());
  // For 123.25 the digits are 12325 and exp10 is 2, so k is -2 and kk is 3: the point falls after
  // the third digit.
  int k = exp10 - (length - 1);
  int kk = length + k;
  // Plain notation reaches up to 13 digits before the point: 1e12 has kk 13 and is written out,
  // 1e13 has kk 14 and becomes "1e13".
  if (k >= 0 && kk <= 13) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 13) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

bool read_file_capped(const std::string &path, std::string &out, size_t limit) {
  out.clear();
  // Never waits in the open: a pipe or a device of that name would hold the
  // command that reads it for good. Only a regular file is read.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    // errno is set after the close, which could otherwise overwrite it.
    close(fd);
    errno = err;
    return false;
  }
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    close(fd);
    errno = EFBIG;
    return false;
  }
  // Reads until the end rather than up to st_size, since the size may change meanwhile and some
  // files, such as those in /proc, report 0.
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // A file that grew past the limit since its size was asked.
    if (out.size() > limit) {
      close(fd);
      out.clear();
      errno = EFBIG;
      return false;
    }
  }
  close(fd);
  return true;
}

bool read_file(const std::string &path, std::string &out) { return read_file_capped(path, out, SIZE_MAX); }

std::string sys_error(int err) { return strerror(err); }

std::string path_join(const std::string &folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out = folder;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string write_file_atomic(const std::string &path, std::string_view bytes) {
  // A temporary name of its own for every write: two writes of one file at
  // once (two commands of the page, two launchers) must not share, truncate
  // or rename away each other's temporary file.
  std::string tmp = path + ".tmp.XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // O_EXCL: never a link planted there
  if (fd < 0) return sys_error(errno);
  // mkostemp creates the file for its owner alone (0600), and the rename would carry that mode
  // over to the final path.
  if (fchmod(fd, 0644) != 0) {
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return sys_error(e);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes; `done` marks where the next one continues.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      return sys_error(e);
    }
    done += static_cast<size_t>(n);
  }
  // The bytes must be on disk before the rename, or a crash could leave the new name on a file
  // without its content.
  if (fsync(fd) != 0) {
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return sys_error(e);
  }
  close(fd);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return sys_error(e);
  }
  size_t slash = path.rfind('/');
  // The folder of "a" is ".", of "/a" it is "/", and of "/b/a" it is "/b".
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so a failure to open or flush the folder is not reported.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return "";
}
