// JPEG header check on libjpeg-turbo. Its default error handler calls exit(), so errors
// jump back here instead, and its messages are not printed.
#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "roon/images.h"

namespace kb::roon {

namespace {

struct jumpError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void onError(j_common_ptr info) { std::longjmp(reinterpret_cast<jumpError*>(info->err)->jump, 1); }
void silent(j_common_ptr) {}

}  // namespace

bool ValidateJPEG(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxCover) return false;
  jpeg_decompress_struct info{};
  jumpError err{};
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onError;
  err.mgr.output_message = silent;
  // Nothing with a destructor lives between setjmp and longjmp.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  bool ok = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK && info.image_width >= 1 &&
            info.image_width <= static_cast<unsigned>(kMaxCoverSide) && info.image_height >= 1 &&
            info.image_height <= static_cast<unsigned>(kMaxCoverSide);
  jpeg_destroy_decompress(&info);
  return ok;
}

}  // namespace kb::roon
