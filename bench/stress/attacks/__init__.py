"""One module an attack; ATTACKS names them in the order --attack lists them."""
from stress.attacks.declared_heads import DeclaredHeads
from stress.attacks.fin import Fin
from stress.attacks.h1_unfinished import H1Unfinished
from stress.attacks.h2_sent_ahead import H2SentAhead
from stress.attacks.h2_unfinished import H2Unfinished
from stress.attacks.just_above import JustAbove
from stress.attacks.keep_alive import KeepAlive
from stress.attacks.nested_calls import NestedCalls
from stress.attacks.sent_ahead import SentAhead
from stress.attacks.slow_bodies import SlowBodies
from stress.attacks.stalled_bodies import StalledBodies
from stress.attacks.unfinished_heads import UnfinishedHeads
from stress.attacks.waiting_heads import WaitingHeads

ATTACKS = {k.name: k() for k in (KeepAlive, Fin, H2Unfinished, H1Unfinished, DeclaredHeads,
                                 StalledBodies, SlowBodies, JustAbove, UnfinishedHeads,
                                 WaitingHeads, SentAhead, H2SentAhead, NestedCalls)}
