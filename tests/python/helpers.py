"""Pieces shared by the tests that run programs in processes of their own."""
import textwrap

# Program text: `loop(client)` makes blocking calls for ever, each through
# the client object that `client()` gives, whatever the calls raise; a
# daemon thread runs it until the process exits.
CALL_LOOP = textwrap.dedent("""
    def loop(client):
        while True:
            c = client()
            try:
                c.markets().midpoint("1")
            except Exception:
                pass
""")
