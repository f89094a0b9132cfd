#pragma once
// The limits of an account's plan as the tunnel side reads them.
#include <string>

namespace database {

struct Plano {
  std::string Tipo;  // the plan's name
  int BandwidthMbps = 0;
  int UploadMbps = 0;
  int MaxConexoes = 0;
  int MaxUDPConns = 0;
  int PrioridadeKernel = 0;
  int FwmarkBase = 0;
  std::string QdiscClass;
};

}  // namespace database
