# SPDX-License-Identifier: LGPL-2.1-or-later
# What the velmora-glib target needs: the C library's package of the same version.
find_dependency(velmora @PROJECT_VERSION@ EXACT)
