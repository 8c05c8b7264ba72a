@id("p1")
@advice("x")
permit(principal == User::"alice", action in [Action::"view", Action::"edit"], resource is Photo in Album::"a")
when { context.n + 1 > 0 && resource has owner }
unless { principal.age < 3 || !(context.n == 1) };