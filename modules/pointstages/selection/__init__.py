"""The points a filter works on: the expression language of `where` and filters.assign, the points
a ground or noise filter takes and the option checks they share, and the ground filters' base."""
