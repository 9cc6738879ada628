#pragma once
// Everything hv-crypto offers.

#include <hv/crypto/bytes.hpp>
#include <hv/crypto/error.hpp>
#include <hv/crypto/secret.hpp>
