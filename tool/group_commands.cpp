// SPDX-License-Identifier: LGPL-2.1-or-later
// velmoractl: group add and group remove, the Coordinator's user groups.
#include <stdio.h>

#include "velmoractl.h"

namespace vctl {

// Registers a user group with the Coordinator or removes one, as the first argument says. Both
// branches work in the same order: the arguments are checked and converted first, then Start
// prepares ctx.client, then the blocking client call runs within ctx.timeout_ms(). A wrong
// argument therefore returns before Start is reached. The index that add prints is what remove
// takes to name the group.
int CmdGroup(Context &ctx) {
  int rc = 0;
  const char *action = Arg(0);
  if (action == nullptr) return Usage(ctx, "missing action (add or remove)");
  g_autoptr(GError) error = nullptr;
  if (g_str_equal(action, "add")) {
    if (!ExpectArgs(ctx, 2, 5, "group name", &rc)) return rc;
    gint values[3] = {0, 0, 0};
    for (guint i = 2; i < ArgCount(); i++) {
      g_autofree gchar *what = g_strdup_printf("value %u", i - 1);
      // For "group add operators 7 8" the loop runs with i = 2 and 3, fills values[0] and
      // values[1] and labels them "value 1" and "value 2" for error messages; values[2] stays 0.
      // The limit of 5 arguments above keeps i - 2 inside the array.
      if (!IntArg(ctx, Arg(i), what, &values[i - 2], &rc)) return rc;
    }
    if (!Start(ctx, false, &rc)) return rc;
    gint index =
        velmora_client_add_user_group_sync(ctx.client, Arg(1), opts.flag, values[0], values[1],
                                           values[2], ctx.timeout_ms(), nullptr, &error);
    if (index < 0) return Fail(ctx, "cannot add the user group", error);
    if (ctx.json) {
      Report r;
      r.String("name", Arg(1));
      r.Int("index", index);
      r.Print(true);
    } else {
      printf("added user group \"%s\" with index %d\n", Arg(1), index);
      fflush(stdout);
    }
    return kExitOk;
  }
  if (g_str_equal(action, "remove")) {
    gint index = 0;
    if (!ExpectArgs(ctx, 2, 2, "group index", &rc) ||
        !IntArg(ctx, Arg(1), "group index", &index, &rc) || !Start(ctx, false, &rc))
      return rc;
    if (!velmora_client_remove_user_group_sync(ctx.client, index, ctx.timeout_ms(), nullptr,
                                               &error))
      return Fail(ctx, "cannot remove the user group", error);
    if (ctx.json) {
      Report r;
      r.Int("index", index);
      r.Print(true);
    } else {
      printf("removed user group %d\n", index);
      fflush(stdout);
    }
    return kExitOk;
  }
  return Usage(ctx, "unknown action '%s' (add or remove)", action);
}

}  // namespace vctl
