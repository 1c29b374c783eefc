-- FOR K& = 1 TO reps: FOR I% = 1 TO n: S% = (S% + I% MOD 7) AND 255: NEXT: NEXT (the counts of kq_bench.cpp)
local t0 = os.clock()
local shrink = tonumber(arg and arg[1]) or 1  -- the counts divided by it (bench/run.sh under callgrind)
local reps, n = 800 // shrink, 25000
local s = 0
for k = 1, reps do
  for i = 1, n do s = (s + i % 7) & 255 end
end
print(s)
io.stderr:write(string.format("%.3f\n", (os.clock() - t0) * 1000))
