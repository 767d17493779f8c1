// coord: the coordination server of the velta mesh VPN.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0 ||
                   std::strcmp(argv[1], "-help") == 0)) {
    std::fputs("Usage of coord:\n  coord [flags]\n  coord init-db|backfill-endpoints|migrate-slot-note-keys [flags]\n",
               stderr);
    return 0;
  }
  std::fputs("coord: the server is not assembled yet; only the libraries and their tests are built\n", stderr);
  return 1;
}
