// Prints the VELK128 digest of a file, read in chunks as the tools read their files.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "engine/mode12/velk128.h"
#include "engine/mode12/weftgrid12.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velk128sum FILE\n");
    return 1;
  }
  const int file = open(argv[1], O_RDONLY);
  if (file < 0) {
    std::perror(argv[1]);
    return 1;
  }
  // One chunk's buffer, as a run reads its file into.
  static Chunk12 chunk;
  static Velk128Context context;
  Velk128Init(context);
  for (;;) {
    const ssize_t got = read(file, chunk.ChunkBuffer, kChunkSize12);
    if (got < 0) {
      std::perror(argv[1]);
      return 1;
    }
    if (got == 0) break;
    Velk128Update(context, chunk.ChunkBuffer, static_cast<int32_t>(got));
  }
  uint8_t digest[16];
  Velk128Final(context, digest);
  for (uint8_t byte : digest) std::printf("%02x", byte);
  std::printf("  %s\n", argv[1]);
  return 0;
}
