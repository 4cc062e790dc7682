// The table of generated command hooks. The hooks themselves are generated at
// build time from sim_xrapi_commands.txt (see gen_xrapi_cmd_hooks.py).
#include "vexa/sim_xrapi_cmd_hooks.gen"

namespace xr_utils {

const CommandHookTable& commandHooks() {
  static const CommandHookTable table = [] {
    CommandHookTable rows;
    rows.reserve(SIM_XRAPI_CMD_HOOK_COUNT);
#define SIM_XRAPI_CMD_HOOK_ROW(name) \
  rows.try_emplace(#name, reinterpret_cast<PFN_xrVoidFunction>(&guarded_hook_##name));
    SIM_XRAPI_CMD_HOOK_ROWS(SIM_XRAPI_CMD_HOOK_ROW)
#undef SIM_XRAPI_CMD_HOOK_ROW
    return rows;
  }();
  return table;
}

}  // namespace xr_utils
