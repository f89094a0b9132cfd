// The cast of the panel tests (administrator, reseller with its
// representative, a second reseller) on a running server, shared as is.
#include "../routers/painel/painel_helpers.cpp"
