module regsvc

go 1.19
