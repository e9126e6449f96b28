/* A host in C: opens an engine on SQLite in a fresh directory, starts an edge on loopback, prints
 * the key id it signs with and the mesh destination it announces, then stops both. It links
 * libmorva.so alone (no Python); the test command runs it.
 *
 *   cc host_edge.c -I<tree>/edge/cabi -L<build> -lmorva -o host_edge && ./host_edge */
#define _XOPEN_SOURCE 700
#include "morva_edge.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int failed(const char* what, MorvaEdgeCallStatus* status) {
  MorvaEdgeCallStatus ignored = {0};
  fprintf(stderr, "host_edge: %s failed: %.*s\n", what, (int)status->error_buf.len,
          status->error_buf.data != NULL ? (const char*)status->error_buf.data : "");
  morva_edge_buffer_free(status->error_buf, &ignored);
  return 1;
}

/* The edge's Ed25519 seed: 32 random bytes, readable by its owner only. */
static int write_seed(const char* path) {
  unsigned char seed[32];
  int in = open("/dev/urandom", O_RDONLY);
  if (in < 0 || read(in, seed, sizeof seed) != (ssize_t)sizeof seed) return -1;
  close(in);
  int out = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (out < 0) return -1;
  ssize_t written = write(out, seed, sizeof seed);
  close(out);
  return written == (ssize_t)sizeof seed ? 0 : -1;
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

/* Prints a text result and checks it is not empty; frees the buffer. */
static int show(const char* label, MorvaEdgeByteBuffer text, size_t expected_len) {
  MorvaEdgeCallStatus ignored = {0};
  int ok = text.len > 0 && (expected_len == 0 || text.len == expected_len);
  printf("%s %.*s\n", label, (int)text.len, (const char*)text.data);
  morva_edge_buffer_free(text, &ignored);
  return ok ? 0 : 1;
}

int main(void) {
  char home[] = "/tmp/morva-host-XXXXXX";
  if (mkdtemp(home) == NULL) return perror("mkdtemp"), 1;
  setenv("MORVA_DATA_DIR", home, 1); /* the engine's keyring lives here */
  setenv("MORVA_PERSIST_KEYRING_PATH_OK", "1", 1);

  char seed[256], engine_config[1024], edge_config[512];
  snprintf(seed, sizeof seed, "%s/edge.seed", home);
  if (write_seed(seed) != 0) return perror("seed"), 1;
  snprintf(engine_config, sizeof engine_config,
           "{\"dsn\": \"sqlite:///%s/node.db\", \"signing_key_id\": \"node-key\", "
           "\"local_key_id\": \"edge\", \"local_key_path\": \"%s\"}",
           home, seed);
  snprintf(edge_config, sizeof edge_config,
           "{\"identity_path\": \"%s/transport_identity\", \"listen_addr\": \"127.0.0.1:0\"}", home);

  int status_code = 1;
  MorvaEdgeCallStatus status = {0};
  MorvaEngine* engine = morva_engine_open(engine_config, &status);
  if (engine == NULL) {
    failed("morva_engine_open", &status);
  } else {
    MorvaEdge* edge = morva_edge_start(engine, edge_config, &status);
    if (edge == NULL) {
      failed("morva_edge_start", &status);
    } else {
      MorvaEdgeByteBuffer key_id = morva_edge_signer_key_id(edge, &status);
      if (status.code != MORVA_EDGE_CALL_SUCCESS) {
        failed("morva_edge_signer_key_id", &status);
      } else {
        int bad = show("edge", key_id, 0);
        MorvaEdgeByteBuffer destination = morva_edge_mesh_dest_hash_hex(edge, &status);
        if (status.code != MORVA_EDGE_CALL_SUCCESS) {
          failed("morva_edge_mesh_dest_hash_hex", &status);
        } else {
          bad |= show("announces", destination, 32);
          status_code = bad;
        }
      }
      morva_edge_stop(edge);
    }
    morva_engine_close(engine);
  }
  nftw(home, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return status_code;
}
