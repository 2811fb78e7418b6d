# VPN engine: error classification, VPN REST service, peer configuration, engine state.
