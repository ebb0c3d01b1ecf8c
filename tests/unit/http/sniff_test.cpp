#include "platform/http/sniff.h"

#include <gtest/gtest.h>

namespace brindlow::http {
namespace {

using namespace std::string_literals;

TEST(Sniff, Table) {
  struct Case {
    std::string data;
    const char* type;
  };
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello world", "text/plain; charset=utf-8"},
      {"{\"kind\":\"Status\"}\n", "text/plain; charset=utf-8"},
      {"404 page not found\n", "text/plain; charset=utf-8"},
      {"\x01\x02binary", "application/octet-stream"},
      {"text with \x1c separator", "application/octet-stream"},
      {"text with \x1b escape", "text/plain; charset=utf-8"},
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"  \r\n<HtMl>", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<P" must be followed by space or ">"
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<b", "text/plain; charset=utf-8"},  // too short for the terminating byte
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFFx", "text/plain; charset=utf-16be"},
      {"\xFF\xFEx", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFx", "text/plain; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {"BM....", "image/bmp"},
      {"RIFF\x10\x20\x30\x40WEBPVP8 ", "image/webp"},
      {"RIFF\x10\x20\x30\x40WAVEfmt ", "audio/wave"},
      {"RIFF\x10\x20\x30\x40" "AVI LIST", "video/avi"},
      {"FORM\x00\x00\x00\x00" "AIFF"s, "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isommp41"s, "video/mp4"},
      {"\x00\x00\x00\x14" "ftypisom\x00\x00\x00\x00" "avc1"s, "application/octet-stream"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      {"wOFF", "font/woff"},
      {"\x00\x01\x00\x00"s, "font/ttf"},
  };
  for (const Case& c : cases) EXPECT_EQ(detectContentType(c.data), c.type) << c.data;
}

TEST(Sniff, OnlyTheFirst512BytesCount) {
  std::string data(512, 'a');
  EXPECT_EQ(detectContentType(data + "\x01"), "text/plain; charset=utf-8");
  data[511] = '\x01';
  EXPECT_EQ(detectContentType(data), "application/octet-stream");
}

}  // namespace
}  // namespace brindlow::http
