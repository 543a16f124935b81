"""Work over whole point arrays: columns a block of points at a time on several threads, and the
joining of several views' arrays into one."""
