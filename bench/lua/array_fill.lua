-- DIM A&(n): FOR R& = 1 TO reps: FOR I& = 1 TO n: A&(I&) = I&: NEXT: NEXT (the counts of kq_bench.cpp)
local t0 = os.clock()
local shrink = tonumber(arg and arg[1]) or 1  -- the counts divided by it (bench/run.sh under callgrind)
local reps, n = 120 // shrink, 100000
local a = {}
for r = 1, reps do
  for i = 1, n do a[i] = i end
end
print(a[n])
io.stderr:write(string.format("%.3f\n", (os.clock() - t0) * 1000))
