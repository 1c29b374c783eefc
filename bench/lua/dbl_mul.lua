-- FOR I& = 1 TO n: S# = S# + I& * 0.5: NEXT (the counts of kq_bench.cpp)
local t0 = os.clock()
local shrink = tonumber(arg and arg[1]) or 1  -- the counts divided by it (bench/run.sh under callgrind)
local n = 20000000 // shrink
local s = 0.0
for i = 1, n do s = s + i * 0.5 end
print(s)
io.stderr:write(string.format("%.3f\n", (os.clock() - t0) * 1000))
