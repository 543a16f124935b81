class OctreeError(ValueError):
    """A refused argument of the octree functions; the message is Japanese and names the argument."""
