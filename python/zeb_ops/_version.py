# The one place of the package's version: the wheel's metadata reads it too.
__version__ = "0.1.0"
