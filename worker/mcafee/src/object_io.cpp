// The engine reads the object only through I/O requests, which the worker answers from the data
// frame of the request: name, extension, length, position, reads. Writes are refused; the
// object is never changed.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "internal.h"

namespace {

// The object name's last part. SAP clients may send names with "\\" as well as "/".
std::string_view base_of(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Up to three characters after the last dot of the base name; a dot that starts the name (as
// in ".profile") does not begin an extension.
std::string_view extension_of(std::string_view name) {
  std::string_view base = base_of(name);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return base.substr(dot + 1, 3);
}

void copy_text(uint64_t buffer, std::string_view text, size_t room) {
  char* out = AvPointer<char>(buffer);
  if (!out) return;
  size_t n = text.size() < room - 1 ? text.size() : room - 1;
  if (n > 0) std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

void read(AV_STREAM* stream, AV_IOREQUEST* request) {
  unsigned char* out = AvPointer<unsigned char>(request->u.io.buffer);
  if (!out || stream->position >= stream->length) {
    request->u.io.count = 0;
    return;
  }
  uint64_t left = stream->length - stream->position;
  uint32_t n = request->u.io.count < left ? request->u.io.count : static_cast<uint32_t>(left);
  std::memcpy(out, AvPointer<const unsigned char>(stream->data) + stream->position, n);
  stream->position += n;
  request->u.io.count = n;
}

}  // namespace

void SeaObjectIo(SeaMcAfeeEngine* engine, AV_IOREQUEST* request) {
  if (!request) return;
  // Only the worker's own object is answered; any other handle is treated as none.
  if (request->handle == 0 || request->handle != AvValue(&engine->stream)) {
    request->u.value = 0;
    return;
  }
  AV_STREAM* stream = &engine->stream;
  std::string_view name = engine->object_name;
  switch (request->type) {
    case AV_IO_BASENAME:
    case AV_IO_DISPLAYNAME:
      copy_text(request->u.value, base_of(name), AV_NAME_BUFFER_SIZE);
      break;
    case AV_IO_FULLNAME:
      copy_text(request->u.value, name, AV_NAME_BUFFER_SIZE);
      break;
    case AV_IO_LENGTH:
      request->u.value = stream->length;
      break;
    case 5:
    case 10:
    case 20:
    case 21:
    case 22:
    case 30:
      break;
    case AV_IO_REWIND:
      stream->position = 0;
      request->u.value = 0;
      break;
    case AV_IO_EXISTS:
      request->u.value = 1;
      break;
    case AV_IO_READ:
      read(stream, request);
      break;
    case AV_IO_WRITE:
      request->u.io.count = 0;
      break;
    case 13:
    case 14:
    case 15:
      request->u.value = 0;
      break;
    case AV_IO_SEEK:
      stream->position = request->u.value;
      request->u.value = 1;
      break;
    case AV_IO_TELL:
      request->u.value = stream->position;
      break;
    case AV_IO_EXTENSION:
      copy_text(request->u.value, extension_of(name), AV_EXTENSION_BUFFER_SIZE);
      break;
    case AV_IO_ATTRIBUTES:
    case 26:
    case 27:
      request->attributes = 0;
      break;
    default:
      std::printf("Received unknown IO request type %d\n", request->type);
      std::fflush(stdout);
      break;
  }
}
