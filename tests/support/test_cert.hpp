// A self-signed certificate for 127.0.0.1 (valid until 2126) and its key,
// made for the tests.
#pragma once

namespace ostrel::testing {

inline const char* const kCertPEM = R"(-----BEGIN CERTIFICATE-----
MIIBkDCCATagAwIBAgIUFgC93U4sytVMzavfTyEU/vvXLPAwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxNTA0MDM0M1oYDzIxMjYxMTIx
MDQwMzQzWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAARW716XF1jjGrsOWWexrRShwgBWpjuGFrE81flGHrCacnPl8d5kjfDa
G6l3ftmfCYAXrjwqaDI83QcnDFTl2+kdo2QwYjAdBgNVHQ4EFgQU0WXbixlb28lq
NCuu8LiSWI2XQZUwHwYDVR0jBBgwFoAU0WXbixlb28lqNCuu8LiSWI2XQZUwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0gAMEUC
IQDh5tcP7BgXfJ4i4UG9Z/gbXsgPd3c2nfT9DhNaD+UL+QIgaGgoCAEw5bb68Gz6
azU387D2FHTSA0xmG6V7zaKkMDI=
-----END CERTIFICATE-----
)";
inline const char* const kKeyPEM = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgeMbI/h0FWiOcS5ZJ
Rryu9SuXwtHCZ2CUWgsAx93lXXyhRANCAARW716XF1jjGrsOWWexrRShwgBWpjuG
FrE81flGHrCacnPl8d5kjfDaG6l3ftmfCYAXrjwqaDI83QcnDFTl2+kd
-----END PRIVATE KEY-----
)";

}  // namespace ostrel::testing
