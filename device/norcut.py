def suite(args, seed, minutes):
    raise NotImplementedError
