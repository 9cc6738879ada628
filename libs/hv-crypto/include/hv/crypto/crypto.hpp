#pragma once
// Everything hv-crypto offers.

#include <hv/crypto/bytes.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/crypto/error.hpp>
#include <hv/crypto/hash.hpp>
#include <hv/crypto/hex.hpp>
#include <hv/crypto/hpke.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/crypto/recovery.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/crypto/transcript.hpp>
