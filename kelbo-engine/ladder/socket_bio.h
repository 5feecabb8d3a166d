// An OpenSSL BIO over a non-blocking socket that never raises SIGPIPE: a node that resets
// the connection must fail one link, not end the daemon.
#pragma once

typedef struct bio_st BIO;

namespace kelbo::ladder {

// A BIO that reads and writes `fd` (not owned: the caller closes it after the BIO is freed).
BIO* NewSocketBio(int fd);

}  // namespace kelbo::ladder
