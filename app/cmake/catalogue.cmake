# Server catalogue: locations, location tree, server list state, latency probes, server rows.
