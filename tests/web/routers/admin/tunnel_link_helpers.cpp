// The tunnel's end-to-end helpers (real server, OpenSSH client through the
// payload proxy, TCP targets), shared with the proxy tests rather than copied.
#include "proxy/tunnel_helpers.cpp"
