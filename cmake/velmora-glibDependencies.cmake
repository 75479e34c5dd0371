# What the velmora-glib target needs: the C library's package of the same version.
find_dependency(velmora @PROJECT_VERSION@ EXACT)
