/*
 * Formats tagged log lines and hands them to one raw writer for standard error.
 */
#include "rt_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

void rt_log_raw(const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(2, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data += n;
    len -= (size_t)n;
  }
}

void rt_log_vwrite(const char *tag, const char *fmt, va_list ap) {
  char buf[RT_LOG_BUFFER];
  size_t tlen = tag ? strlen(tag) : 0;
  if (tlen >= sizeof buf) tlen = 0;
  memcpy(buf, tag, tlen);
  va_list copy;
  // The first vsnprintf uses up ap, so a second pass needs a copy taken beforehand.
  va_copy(copy, ap);
  int n = vsnprintf(buf + tlen, sizeof buf - tlen, fmt, ap);
  if (n < 0) {
    va_end(copy);
    return;
  }
  // n leaves out the closing NUL, hence the strict comparison: a 9-byte tag leaves 2039 bytes,
  // which hold at most 2038 characters.
  if ((size_t)n < sizeof buf - tlen) {
    rt_log_raw(buf, tlen + (size_t)n);
  } else {
    // Too long for the line buffer: format it once more at its full size.
    size_t total = tlen + (size_t)n + 1;
    char *big = (char *)malloc(total);
    if (big) {
      memcpy(big, tag, tlen);
      vsnprintf(big + tlen, total - tlen, fmt, copy);
      rt_log_raw(big, total - 1);
      free(big);
    } else {
      rt_log_raw(buf, sizeof buf - 1);
    }
  }
  va_end(copy);
}
