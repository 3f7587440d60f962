// Builds the launcher's page from launcher/web and packs it for the program:
//   gate_pack WEB_SOURCES OUT_FOLDER OUT_CPP
// The script is the shell's client interface followed by the page's logic;
// the style sheet carries the art as a data address. OUT_FOLDER receives the
// built page as it is served (and the policy it is served with, for the
// tests); OUT_CPP the same files Brotli-compressed as a table.
#include <brotli/encode.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "gate_policy.h"

namespace {

std::string read_all(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the missing parent folders first, so OUT_FOLDER and its assets folder need not exist
// beforehand.
void write_all(const std::filesystem::path &p, const std::string &data) {
  std::filesystem::create_directories(p.parent_path());
  // Unchanged output keeps its time, so nothing downstream rebuilds.
  std::error_code ec;
  if (std::filesystem::exists(p, ec)) {
    try {
      // A file that exists but can't be read throws here; the empty catch treats it as changed,
      // and the write below decides success.
      if (read_all(p) == data) return;
    } catch (...) {
    }
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Standard padded base64: three bytes become four characters, and a tail of one or two bytes is
// filled up with "=". "Ma" gives v = 0x4D6100, whose top three 6-bit groups are 19, 22 and 4, so
// the result is "TWE=". Empty input gives an empty string.
std::string base64(const std::string &in) {
  static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs under two bytes. The
  // loop leaves i at the start of the tail: with 5 bytes it stops at 3, and 3 + 2 == 5 picks the
  // two-byte case.
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: a byte above 127 would otherwise sign-extend and
    // overwrite the other bytes' bits.
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string compress(const std::string &in) {
  // size goes in as the buffer's capacity and comes back as the length actually written, hence the
  // resize at the end.
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                             reinterpret_cast<const uint8_t *>(in.data()), &size,
                             reinterpret_cast<uint8_t *>(out.data())))
    throw std::runtime_error("Brotli could not compress");
  out.resize(size);
  return out;
}

struct Built {
  std::string path, mime, content;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: gate_pack WEB_SOURCES OUT_FOLDER OUT_CPP\n");
    return 2;
  }
  try {
    const std::filesystem::path src = argv[1], out = argv[2], cpp = argv[3];
    std::string style = read_all(src / "style.css");
    const std::string marker = "@ART@";
    size_t at = style.find(marker);
    if (at == std::string::npos) throw std::runtime_error("style.css has no " + marker);
    // Only the first marker is replaced.
    style.replace(at, marker.size(), "data:image/svg+xml;base64," + base64(read_all(src / "art.svg")));

    // The position in this list becomes the N of asset_N in the generated source. The newline
    // between the two scripts keeps an unterminated last line of the first from running into the
    // second.
    const std::vector<Built> files = {
        {"/index.html", "text/html", read_all(src / "index.html")},
        {"/assets/app.js", "text/javascript",
         read_all(src / "shell_client.js") + "\n" + read_all(src / "page.js")},
        {"/assets/style.css", "text/css", style},
    };
    std::ostringstream c;
    c << "// Written by gate_pack from launcher/web: the page's files, Brotli-compressed.\n"
         "#include \"gate_assets.h\"\n\nnamespace {\n";
    for (size_t i = 0; i < files.size(); i++) {
      // The leading slash is dropped because joining an absolute path with "/" would discard the
      // output folder.
      write_all(out / files[i].path.substr(1), files[i].content);
      const std::string packed = compress(files[i].content);
      c << "const uint8_t asset_" << i << "[] = {";
      // The unsigned cast prints each byte as a number, not a character. A line break comes before
      // bytes 0, 24, 48 and so on.
      for (size_t k = 0; k < packed.size(); k++) c << (k ? "," : "") << (k % 24 ? "" : "\n") << unsigned(uint8_t(packed[k]));
      c << "};\n";
      c << "constexpr size_t asset_" << i << "_size = " << packed.size() << ";\n";
    }
    c << "const EmbeddedAsset assets[] = {\n";
    // Each row ends with the uncompressed length, next to the packed size.
    for (size_t i = 0; i < files.size(); i++)
      c << "    {\"" << files[i].path << "\", \"" << files[i].mime << "\", asset_" << i << ", asset_" << i
        << "_size, " << files[i].content.size() << "},\n";
    c << "};\n}  // namespace\n\nstd::span<const EmbeddedAsset> embedded_assets() { return assets; }\n";
    write_all(out / "csp.txt", std::string(CONTENT_SECURITY_POLICY) + "\n");
    // Written last, so an earlier failure leaves the previous generated source in place.
    write_all(cpp, c.str());
  } catch (const std::exception &e) {
    fprintf(stderr, "gate_pack: %s\n", e.what());
    return 1;
  }
  return 0;
}
