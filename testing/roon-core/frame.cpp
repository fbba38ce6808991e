/*
 * Turns MOO/1 frames into text and back, and makes JPEG images in memory. EncodeFrame and
 * DecodeFrame agree on one layout: a first line with verb and name, header lines, a blank line,
 * then the body. MakeJPEG stands apart from them and drives libjpeg into a buffer. The functions
 * share no state.
 */
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "testing/roon-core/core.h"

namespace kb::rooncore {

std::string EncodeFrame(std::string_view verb, std::string_view name, std::string_view id,
                        std::optional<std::string_view> body, std::string_view contentType) {
  std::string out = "MOO/1 " + std::string(verb) + " " + std::string(name) + "\nRequest-Id: " + std::string(id) + "\n";
  // Without a body both content headers are left out; an empty body still gets "Content-Length:
  // 0".
  if (body) {
    out += "Content-Length: " + std::to_string(body->size()) + "\nContent-Type: " + std::string(contentType) + "\n";
  }
  out += "\n";
  if (body) out += *body;
  return out;
}

std::optional<Frame> DecodeFrame(std::string_view text) {
  std::size_t split = text.find("\n\n");
  if (split == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, split);
  Frame f;
  f.body = text.substr(split + 2);
  std::size_t nl = head.find('\n');
  std::string_view first = head.substr(0, nl);
  if (first.substr(0, 6) != "MOO/1 ") return std::nullopt;
  first.remove_prefix(6);
  std::size_t sp = first.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  f.verb = first.substr(0, sp);
  f.name = first.substr(sp + 1);
  // Each pass drops the line just read and takes the next. At the last header find gives npos, so
  // substr takes the rest and the loop ends. A line without ": " rejects the whole frame.
  while (nl != std::string_view::npos) {
    head.remove_prefix(nl + 1);
    nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "Request-Id") f.id = value;
    if (key == "Content-Type") f.contentType = value;
  }
  return f;
}

std::string MakeJPEG(int width, int height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 50, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width));
  while (info.next_scanline < info.image_height) {
    for (int x = 0; x < width; ++x) row[static_cast<std::size_t>(x)] = static_cast<unsigned char>((x + info.next_scanline) & 0xFF);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  // Finishing sets out and size to their final values, so the copy must come after it. libjpeg
  // allocated the buffer with malloc, and destroying the compressor does not release it, hence the
  // free below.
  jpeg_finish_compress(&info);
  std::string bytes(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return bytes;
}

}  // namespace kb::rooncore
