#pragma once
// Internals of the chain walk, visible to the tests.

namespace hv::app::detail {

// Called for every page the walk takes: true when a reader read it ahead,
// false when the walk read it on its own connection. Never set in the
// program itself.
using PageSourceHook = void (*)(bool read_ahead);
void set_page_source_hook(PageSourceHook hook) noexcept;

}  // namespace hv::app::detail
