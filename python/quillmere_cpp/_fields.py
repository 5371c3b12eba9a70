"""List fields of the option records (TrainConfig, TokenizeArgs): a list whose
changes in place reach the record it came from."""


def _synced(name):
    method = getattr(list, name)

    def call(self, *args):
        result = method(self, *args)
        self._store()
        return result

    call.__name__ = name
    return call


class FieldList(list):
    """A list field of an option record. `cfg.special_tokens.append("<x>")`
    changes the record, as assigning a new list does."""

    __slots__ = ("_owner", "_name")

    def __init__(self, owner, name, items):
        super().__init__(items)
        self._owner = owner
        self._name = name

    def _store(self):
        setattr(self._owner, self._name, list(self))

    for _name in ("append", "extend", "insert", "remove", "pop", "clear", "sort", "reverse",
                  "__setitem__", "__delitem__", "__iadd__", "__imul__"):
        locals()[_name] = _synced(_name)
    del _name

    def __reduce__(self):
        return (list, (list(self),))
