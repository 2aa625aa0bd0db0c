module zvnode/control

go 1.19
