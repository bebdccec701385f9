"""The examples every short run starts with: the smallest input found for
each known fault (known.py), so that each is seen again, and turned on, by
name."""
EXAMPLES = {}
