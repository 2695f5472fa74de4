namespace vrelt_test {}
