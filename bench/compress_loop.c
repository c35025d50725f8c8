/*
 * compress_loop: the baseline for bench/run.sh.
 *
 * The plain one-thread way of building the image, written as short as it
 * gets: read the input in fixed-size blocks (zero-filling a short last
 * block), compress each whole block with one compress2 call, write it, and
 * at the end put the 136-byte header and the offset index at the start of
 * the file.  The index is sized from the input's length the way mkmivex
 * sizes it, so for a regular input file the output is the image mkmivex
 * writes, and run.sh compares the two byte for byte.
 *
 *   cc -O2 -o compress_loop compress_loop.c -lz
 *   compress_loop [-c level] [-b blocksize] infile outfile
 *   compress_loop -V      (prints the zlib version it runs with)
 *
 * Exit status 0 on success, 1 on any failure (with a message on stderr).
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

static const char script[] =
    "#!/bin/sh\ninsmod mivex.o file=$0 && mount -r -t iso9660 /dev/mivex $1\n"
    "exit $?\n";

static void put_be32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

static int die(const char *what) {
  fprintf(stderr, "compress_loop: %s: %s\n", what, strerror(errno));
  return 1;
}

int main(int argc, char **argv) {
  int level = Z_DEFAULT_COMPRESSION;
  uint32_t blocksize = 65536;
  int opt;
  while ((opt = getopt(argc, argv, "c:b:V")) != -1) {
    if (opt == 'V') {
      printf("%s\n", zlibVersion());
      return 0;
    } else if (opt == 'c')
      level = atoi(optarg);
    else if (opt == 'b')
      blocksize = (uint32_t)strtoul(optarg, NULL, 10);
    else
      return 2;
  }
  if (argc - optind != 2 || blocksize == 0 || blocksize % 512 != 0) {
    fprintf(stderr, "usage: compress_loop [-c level] [-b blocksize] infile outfile\n");
    return 2;
  }
  int in = open(argv[optind], O_RDONLY);
  if (in < 0) return die("open input");
  int out = open(argv[optind + 1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return die("open output");

  struct stat st;
  if (fstat(in, &st) != 0 || st.st_size <= 0) {
    fprintf(stderr, "compress_loop: input must be a non-empty regular file\n");
    return 1;
  }
  uint64_t guessed = (uint64_t)st.st_size / blocksize + 1;
  uint64_t indexsize = 4 * guessed + 4;
  if (136 + indexsize > UINT32_MAX) {
    fprintf(stderr, "compress_loop: input too large\n");
    return 1;
  }
  unsigned char *index = calloc(1, indexsize);
  unsigned char *inbuf = malloc(blocksize);
  uLongf room = blocksize + blocksize / 1000 + 12;
  unsigned char *outbuf = malloc(room);
  if (!index || !inbuf || !outbuf) return die("malloc");
  if (lseek(out, (off_t)(136 + indexsize), SEEK_SET) < 0) return die("lseek");

  uint64_t position = 136 + indexsize;
  uint32_t blocks = 0;
  for (int end = 0; !end;) {
    uint32_t got = 0;
    memset(inbuf, 0, blocksize);
    while (got < blocksize) {
      ssize_t n = read(in, inbuf + got, blocksize - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return die("read");
      if (n == 0) break;
      got += (uint32_t)n;
    }
    if (got < blocksize) end = 1;
    if (got == 0) break;
    uLongf len = room;
    int rc = compress2(outbuf, &len, inbuf, blocksize, level);
    if (rc != Z_OK) {
      fprintf(stderr, "compress_loop: compress2 returned %d on block %u\n", rc, blocks);
      return 1;
    }
    if (blocks >= guessed || position + len > UINT32_MAX) {
      fprintf(stderr, "compress_loop: input grew while reading\n");
      return 1;
    }
    put_be32(index + 4 * (uint64_t)blocks, (uint32_t)position);
    if (write(out, outbuf, len) != (ssize_t)len) return die("write");
    position += len;
    blocks++;
  }
  put_be32(index + 4 * (uint64_t)blocks, (uint32_t)position);

  unsigned char header[136] = {0};
  memcpy(header, script, sizeof script - 1);
  put_be32(header + 128, blocksize);
  put_be32(header + 132, blocks);
  if (pwrite(out, header, sizeof header, 0) != (ssize_t)sizeof header) return die("write header");
  if (pwrite(out, index, indexsize, 136) != (ssize_t)indexsize) return die("write index");
  if (close(out) != 0) return die("close");
  return 0;
}
