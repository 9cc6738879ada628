#pragma once
// Everything hv-store offers.

#include <hv/store/db.hpp>
#include <hv/store/error.hpp>
#include <hv/store/failed_logins.hpp>
#include <hv/store/fs_guard.hpp>
#include <hv/store/header.hpp>
#include <hv/store/repo.hpp>
#include <hv/store/snapshot.hpp>
