"""A folder's files as the tests compare them."""
import os


def tree_of(root):
    """Every file below root, by its path relative to root, with its bytes."""
    found = {}
    for d, _, names in os.walk(root):
        for n in names:
            with open(os.path.join(d, n), "rb") as f:
                found[os.path.relpath(os.path.join(d, n), root)] = f.read()
    return found
